/*
 * Keeps one process-wide program string, empty until set_helper_program stores it; no lock guards
 * setter or getter.
 */
#include "util/process_spawn.h"

namespace lumeway {
namespace {

std::string& helper_program_slot() {
  static std::string program;
  return program;
}

}  // namespace

void set_helper_program(std::string program) { helper_program_slot() = std::move(program); }
const std::string& helper_program() { return helper_program_slot(); }

}  // namespace lumeway
