// The agent takes no command-line arguments.
#include "connector/agent/agent.hpp"

int main() { return connector::RunAgent(); }
