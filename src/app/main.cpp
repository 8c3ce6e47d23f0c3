// kerv-agent: the node agent beside sing-box. Everything happens in agentMain (startup.cpp).
#include "app/startup.h"

int main(int argc, char** argv) { return kerv::agentMain(argc, argv); }
