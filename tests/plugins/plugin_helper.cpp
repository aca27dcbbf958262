// A dependency of one test plugin that lies only beside the test program, never beside the
// plugin: the host's search policy must not find it.
extern "C" __declspec(dllexport) int KvPluginHelperValue() {
  return 42;
}
