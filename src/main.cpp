// kerv-agent: the node agent beside sing-box. Everything happens in agentMain (main_startup.cpp).
#include "main_startup.h"

int main(int argc, char** argv) { return kerv::agentMain(argc, argv); }
