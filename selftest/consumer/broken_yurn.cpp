// A yurn that picks on every start and says so: the plain start-up passes, and each refusal
// case fails on standard output.
#include <iostream>
#include <iterator>
#include <string>

int main() {
  const std::string event{std::istreambuf_iterator<char>(std::cin),
                          std::istreambuf_iterator<char>()};
  std::cout << R"({"hookSpecificOutput":{"hookEventName":"SessionStart",)"
            << R"("additionalContext":"<vtl-live-auto-pick>"}})" << '\n';
  std::cerr << "auto-pick: picked\n";
  return 0;
}
