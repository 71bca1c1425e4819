#include "host/process_setup.h"

namespace lumeway {

void prepare_host_process() {}

}  // namespace lumeway
