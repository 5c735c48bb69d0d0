// A yurn that keeps the hook contract in the fewest lines: the auto-pick envelope for a plain
// start-up, nothing for the wrapper agent, a hand-off child or a clear.
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "plugin-session-start") {
    std::cerr << "usage: yurn plugin-session-start\n";
    return 2;
  }
  const std::string event{std::istreambuf_iterator<char>(std::cin),
                          std::istreambuf_iterator<char>()};
  const char* handoff = std::getenv("YURN_HANDOFF_CHILD");
  const bool refused = event.find(R"("agent_type":"orlume")") != std::string::npos ||
                       event.find(R"("source":"clear")") != std::string::npos ||
                       (handoff != nullptr && std::string(handoff) == "1");
  if (!refused) {
    std::cout << R"({"hookSpecificOutput":{"hookEventName":"SessionStart",)"
              << R"("additionalContext":"<vtl-live-auto-pick>"}})" << '\n';
  }
  return 0;
}
