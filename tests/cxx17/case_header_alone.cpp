// expect: compiles
// Including every header, the stop-token bridge with it, is fine in C++17.
#include <qen_kelvo/stop_token.hpp>
#include <qen_kelvo/thread.hpp>

int main() {}
