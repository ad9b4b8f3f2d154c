// The agent takes no command-line arguments.
#include "connector/core/agent.hpp"

int main() { return connector::RunAgent(); }
