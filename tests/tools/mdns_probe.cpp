// Runs one Cast search and prints its records as a JSON array, for lab tests.
//   mdns_probe [timeout-seconds]
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "devices/mdns_search.h"
#include "net/udp_socket.h"
#include "util/json.h"

int main(int argc, char** argv) {
  try {
    // Built before the search and destroyed after it, since both live in this block.
    lumeway::SocketLibrary sockets;
    // Text that does not start with a number makes std::stod throw, which ends in the handler
    // below with status 1.
    double timeout = argc > 1 ? std::stod(argv[1]) : 2.5;
    lumeway::Json list = lumeway::Json::array();
    for (const auto& record : lumeway::mdns_find(timeout)) {
      lumeway::Json item = lumeway::Json::object();
      item["location"] = record.location;
      item["name"] = record.name;
      item["ip"] = record.ip;
      item["model"] = record.model;
      // A record without this value gets null, so each object in the array has the same five keys.
      item["video"] = record.video ? lumeway::Json(*record.video) : lumeway::Json(nullptr);
      list.push_back(std::move(item));
    }
    std::cout << lumeway::to_json_text(list) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "mdns_probe: " << e.what() << "\n";
    return 1;
  }
}
