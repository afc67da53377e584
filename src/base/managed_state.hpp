#pragma once
// The managed state of the application: at most one value per type for the whole process. Each
// command family owns its state types; the application layer creates them once at start-up
// (before any command runs), and the shell hands references to the commands that declare them.
// After start-up the set is only read, so lookups need no lock.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace velmora {

class AppState {
 public:
  // Adds (or replaces, for tests) the value of type T.
  template <class T>
  T& manage(std::shared_ptr<T> value) {
    T& ref = *value;
    values_[std::type_index(typeid(T))] = std::move(value);
    return ref;
  }

  // The value of type T, or nothing when none is managed.
  template <class T>
  std::shared_ptr<T> find() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The value of type T. A command that declares a state nobody manages is a programming error
  // of the application layer, found by the first test that runs it.
  template <class T>
  T& get() const {
    auto value = find<T>();
    if (!value) {
      std::fputs("managed state requested before it was registered\n", stderr);
      std::abort();
    }
    return *value;
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace velmora
