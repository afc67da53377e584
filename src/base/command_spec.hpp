#pragma once
// The declarative form of one command: its name, mode, parameters in declared order and handler.
// Argument extraction and its error texts live here once; handlers receive typed values.
//
//   command("rename_project_record", Mode::Sync, &rename_project_record,
//           arg<std::string>("projectId"), arg<std::string>("name"),
//           arg<std::int64_t>("updatedAt"), app, db)
//
// Supplied kinds are C++ types: std::string (text), std::optional<std::string> (optional text),
// std::uint32_t, std::int64_t, std::optional<double> (optional number), std::vector<std::string>
// (text list), std::vector<std::uint8_t> (byte list), std::optional<std::map<std::string,
// std::string>> (optional text map), a record type, std::optional<record>, std::vector<record>.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/app_handle.hpp"
#include "base/command_errors.hpp"
#include "base/invocation.hpp"
#include "base/managed_state.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

namespace velmora {

// The error value of a command: a JSON string for the text errors, an object for the agent errors.
struct CommandError {
  Json value;
  static CommandError text(std::string message) { return CommandError{Json(std::move(message))}; }
};
using CommandResult = std::expected<Json, CommandError>;

inline std::unexpected<CommandError> fail(std::string message) {
  return std::unexpected(CommandError::text(std::move(message)));
}

enum class CommandMode { Sync, Async, AsyncBlocking };
std::string_view to_string(CommandMode mode);

// What the dispatch needs to extract the arguments of one call.
struct CallContext {
  std::string_view command;
  const InvokeBody& body;
  AppHandle& app;
  // The same body when the call may drop it once the arguments are read: the handler works on
  // copies of them, and a large body need not stay beside them while it runs.
  InvokeBody* spent_body = nullptr;
};

struct ParamInfo {
  std::string_view key;  // the argument key, or "app", "db", "state" for injected parameters
  std::string kind;      // "text", "optional uint32", ..., "record ProjectRecord", "injected"
  bool injected = false;
  bool required = false;  // absent or null fails extraction
};

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  std::vector<ParamInfo> params;
  // Extracts the arguments, drops the call's spent body, and runs the handler on the calling
  // thread.
  std::function<CommandResult(const CallContext&)> run;
  // The same extraction without the handler: nothing, or the error text `run` would fail with.
  std::function<std::optional<std::string>(const CallContext&)> check_args;
};

// The keys of the command's supplied byte-list arguments (plain or optional), in declared order:
// the members that a body's parse may read straight into bytes (JsonParseOptions).
std::vector<std::string_view> byte_list_keys(const CommandSpec& spec);

// ---- parameters ----

template <class T>
struct Arg {
  std::string_view key;
};
template <class T>
Arg<T> arg(std::string_view key) {
  return {key};
}

struct AppParam {};
inline constexpr AppParam app{};

// A managed state value of the application, injected under the given name ("db", "state").
// Families declare their own, e.g. `inline constexpr Managed<ProjectDb> db{"db"};`.
template <class T>
struct Managed {
  std::string_view key;
};

namespace detail {

template <class T>
struct KindName {
  static std::string get() {
    if constexpr (std::is_same_v<T, std::string>)
      return "text";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
      return "uint32";
    else if constexpr (std::is_same_v<T, std::int64_t>)
      return "int64";
    else if constexpr (std::is_same_v<T, double>)
      return "number";
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
      return "text list";
    else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
      return "byte list";
    else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>)
      return "text map";
    else
      return "record";
  }
};
template <class T>
struct KindName<std::optional<T>> {
  static std::string get() { return "optional " + KindName<T>::get(); }
};
template <record::RecordType T>
struct KindName<std::vector<T>> {
  static std::string get() { return "record list"; }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class P>
struct ParamTraits;

template <class T>
struct ParamTraits<Arg<T>> {
  using Stored = T;
  static ParamInfo info(const Arg<T>& p) {
    return {p.key, KindName<T>::get(), false, !IsOptional<T>::value};
  }
  static std::expected<T, std::string> extract(const Arg<T>& p, const CallContext& ctx) {
    if (std::holds_alternative<ByteBody>(ctx.body))
      return std::unexpected(invalid_args(
          p.key, ctx.command,
          fmt::format(
              "command {} expected a value for key {} but the IPC call used a bytes payload",
              ctx.command, p.key)));
    const Json& body = std::get<Json>(ctx.body);
    const Json* member = nullptr;
    if (body.is_object()) {
      auto it = body.find(p.key);
      if (it != body.end()) member = &*it;
    }
    if (member == nullptr) {
      if constexpr (IsOptional<T>::value) {
        return T{};
      } else {
        return std::unexpected(
            invalid_args(p.key, ctx.command,
                         fmt::format("command {} missing required key {}", ctx.command, p.key)));
      }
    }
    // Bytes read straight from the parse are taken over when the body goes once the arguments
    // are read, rather than copied (an image's bytes can be tens of MiB).
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
      if (ctx.spent_body != nullptr && member->is_binary())
        return std::move(static_cast<T&>(std::get<Json>(*ctx.spent_body)[p.key].get_binary()));
    auto value = record::read_value<T>(*member);
    if (!value) return std::unexpected(invalid_args(p.key, ctx.command, value.error()));
    return std::move(*value);
  }
};

template <>
struct ParamTraits<AppParam> {
  using Stored = AppHandle*;
  static ParamInfo info(AppParam) { return {"app", "injected", true, false}; }
  static std::expected<Stored, std::string> extract(AppParam, const CallContext& ctx) {
    return &ctx.app;
  }
};
template <class T>
struct ParamTraits<Managed<T>> {
  using Stored = T*;
  static ParamInfo info(Managed<T> p) { return {p.key, "injected", true, false}; }
  static std::expected<Stored, std::string> extract(Managed<T>, const CallContext& ctx) {
    return &ctx.app.state().template get<T>();
  }
};

// Injected parameters are stored as pointers and handed on as references; supplied values move.
template <class S>
decltype(auto) unwrap(S& stored) {
  if constexpr (std::is_pointer_v<S>)
    return *stored;
  else
    return std::move(stored);
}

}  // namespace detail

template <class Handler, class... P>
CommandSpec command(std::string_view name, CommandMode mode, Handler handler, P... params) {
  using Values = std::tuple<std::optional<typename detail::ParamTraits<P>::Stored>...>;
  // Fills `values` in declared order; the first failure's text.
  auto extract = [params = std::make_tuple(params...)](
                     const CallContext& ctx, Values& values) -> std::optional<std::string> {
    std::optional<std::string> error;
    auto extract_one = [&]<std::size_t I>() {
      if (error) return;
      using Param = std::tuple_element_t<I, std::tuple<P...>>;
      auto value = detail::ParamTraits<Param>::extract(std::get<I>(params), ctx);
      if (!value)
        error = std::move(value.error());
      else
        std::get<I>(values).emplace(std::move(*value));
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (extract_one.template operator()<I>(), ...);
    }
    (std::index_sequence_for<P...>{});
    return error;
  };
  CommandSpec spec{name, mode, {detail::ParamTraits<P>::info(params)...}, {}, {}};
  spec.check_args = [extract](const CallContext& ctx) {
    // Only a check: the arguments stay in the body for the run.
    CallContext checked = ctx;
    checked.spent_body = nullptr;
    Values values;
    return extract(checked, values);
  };
  spec.run = [handler = std::move(handler), extract](const CallContext& ctx) -> CommandResult {
    Values values;
    if (auto error = extract(ctx, values)) return fail(std::move(*error));
    if (ctx.spent_body != nullptr) *ctx.spent_body = InvokeBody();
    return std::apply([&](auto&... v) -> CommandResult { return handler(detail::unwrap(*v)...); },
                      values);
  };
  return spec;
}

}  // namespace velmora
