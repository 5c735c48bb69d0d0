// A yurn that never answers: it reads its event and then waits until it is ended.
#include <chrono>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

int main() {
  const std::string event{std::istreambuf_iterator<char>(std::cin),
                          std::istreambuf_iterator<char>()};
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}
