#include "connector/core/config_manager.hpp"

namespace connector::core {

InMemoryConfig inMemoryConfig;
DictionaryStore dictionaryStore;
std::int64_t configVersion = 0;

}  // namespace connector::core
