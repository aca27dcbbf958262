// Stand-in for the file services' host close while they are not built: it records every host
// object that reaches it and answers the status the test chose. Remove it from the test program
// when the file services supply xbox_HostClose.
#include "runtime/kernel/kernel.h"
#include "tests/kernel/kernel_fixture.h"

uint32_t xbox_HostClose(void* hostObject) {
  kvtest::HostClosedObjects().push_back(hostObject);
  return kvtest::hostCloseStatus;
}
