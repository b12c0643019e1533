// tovi_vpn: the desktop host.
#include "tovi/host/host_main.h"

int main(int argc, char** argv) {
  return tovi::host::RunHost(argc, argv);
}
