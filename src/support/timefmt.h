// Time values and their text forms: RFC 3339 for JSON, the stored time text form that the agent
// binds into SQLite ("2025-06-01 12:00:00 +0000 UTC"), and the reading of every stored form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kerv {

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch, negated: the zero time's UnixSeconds.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

// An instant with the zone it is shown in. The default value is the zero time
// 0001-01-01 00:00:00 UTC, which stands for "no time" (a NULL expiry, a missing JSON member).
struct Time {
  int64_t UnixSeconds = kZeroTimeUnix;  // whole seconds since 1970-01-01T00:00:00Z
  int32_t Nanos = 0;                    // 0..999,999,999
  int32_t OffsetSeconds = 0;            // zone offset east of UTC
  std::string ZoneName = "UTC";         // "UTC", "MSK", ...; empty for a zone without a name

  bool isZero() const { return UnixSeconds == kZeroTimeUnix && Nanos == 0; }
  // Same instant (zone ignored).
  bool sameInstant(const Time& o) const { return UnixSeconds == o.UnixSeconds && Nanos == o.Nanos; }
  bool before(const Time& o) const {
    return UnixSeconds < o.UnixSeconds || (UnixSeconds == o.UnixSeconds && Nanos < o.Nanos);
  }
};

// The current instant in the local zone (offset and abbreviation from the system's zone data).
Time timeNow();
// The same instant shown in UTC, or in the local zone.
Time toUTC(const Time& t);
Time toLocal(const Time& t);
// Builds a UTC time from civil fields (month 1..12, day 1..31).
Time makeUTC(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
             int nanos = 0);
// Adds whole seconds, keeping the zone.
Time addSeconds(const Time& t, int64_t seconds);

// RFC 3339 with the fraction to nanoseconds, trailing zeros dropped, "Z" at offset zero:
// 2025-03-01T10:20:30Z, 2025-03-01T10:20:30.5+03:00. The zero time gives 0001-01-01T00:00:00Z.
std::string formatRFC3339(const Time& t);
// The same text appended to out.
void appendRFC3339(std::string& out, const Time& t);
// RFC 3339 without any fraction of a second.
std::string formatRFC3339Seconds(const Time& t);
// Parses RFC 3339 strictly: YYYY-MM-DD, "T", HH:MM:SS, an optional "." with 1..9 digits, then "Z"
// or +hh:mm/-hh:mm (hours below 24); anything else, a date alone included, is an error. The result
// keeps the text's offset. Its ZoneName is "UTC" for "Z"; for a numeric offset it is the local
// zone's abbreviation when the local zone has that offset at that instant, and empty otherwise.
Result<Time> parseRFC3339(std::string_view text);

// The stored time text form: "YYYY-MM-DD HH:MM:SS[.fraction] +hhmm ZONE", ZONE being the zone's
// name, or the offset again (+0300) when it has none. The time is written in its own offset; a
// caller that wants UTC text converts with toUTC first.
std::string formatStoredTime(const Time& t);
// Reads a stored time text in any of the stored forms, tried in this order: the time text form (an
// "m=..." part is cut off; the last part is a zone name such as MSK or an offset such as +0300, and
// the numeric offset fixes the instant); then, after one trailing "Z" is dropped,
// "YYYY-MM-DD HH:MM:SS[.f]+hh:mm", the same with "T", "YYYY-MM-DD HH:MM:SS[.f]", the same with "T",
// "YYYY-MM-DD HH:MM", the same with "T", "YYYY-MM-DD". Forms without an offset are UTC. nullopt
// when the text is in none of them.
std::optional<Time> parseStoredTime(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" of the time as shown in its own zone (no offset).
std::string formatDateTime(const Time& t);

}  // namespace kerv
