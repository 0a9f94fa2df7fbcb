// The floor for process start-up: a C++ program that prints one line and
// exits. The benchmarks compare korvidhelper against it, and link it in
// several ways to price each shared library the dynamic loader must map.
#include <iostream>

int main() {
  std::cout << "minimal\n";
  return 0;
}
