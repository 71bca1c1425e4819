// Runs one SSDP search and prints the description address of each device
// that answered, one a line, for lab tests (also of the Windows build, where
// the renderers are not built yet).
//   ssdp_probe [timeout-seconds]
#include <exception>
#include <iostream>
#include <string>

#include "devices/ssdp_search.h"
#include "net/udp_socket.h"

int main(int argc, char** argv) {
  try {
    lumeway::SocketLibrary sockets;
    double timeout = argc > 1 ? std::stod(argv[1]) : 2.0;
    for (const auto& location : lumeway::ssdp_find(timeout)) std::cout << location << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ssdp_probe: " << e.what() << "\n";
    return 1;
  }
}
