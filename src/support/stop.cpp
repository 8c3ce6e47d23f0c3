/*
 * Each binding swaps its token into a thread-local slot.
 */
#include "support/stop.h"

#include <utility>

namespace kerv {
namespace {

thread_local std::stop_token boundToken;

}  // namespace

std::stop_token boundStopToken() { return boundToken; }

StopBinding::StopBinding(std::stop_token token) : previous_(std::exchange(boundToken, token)) {}

// Must run on the constructing thread, innermost binding first.
StopBinding::~StopBinding() { boundToken = std::move(previous_); }

}  // namespace kerv
