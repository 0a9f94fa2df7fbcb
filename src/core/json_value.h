#pragma once

// Reading one JSON value from outside text, shared by the record decoders
// here and the server-answer decoders of the API client. Only .cpp files
// include this header, so nlohmann-json stays out of every public header.

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvid::core {

using Json = nlohmann::ordered_json;

// The first JSON value of `text`; whatever follows it is ignored. Invalid
// UTF-8 bytes read as U+FFFD instead of failing the whole answer. A syntax
// error is "invalid JSON: <reason>". Never throws.
util::Result<Json> ParseFirstValue(std::string_view text);

// How a value is named in a decoding error: its type, and a number's value;
// never a string's text, which may be a token.
std::string describe(const Json& v);

// Equal without regard to ASCII letter case.
bool equalFoldAscii(std::string_view a, std::string_view b);

// Reads the fields of one JSON object into a record. The first failure is
// kept and later reads do nothing, so a decoder reads every field and checks
// once at the end.
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string_view record) : object_(object), record_(record) {}

  void String(std::string_view name, std::string& out) {
    const Json* v = find(name);
    if (v == nullptr) {
      return;
    }
    if (!v->is_string()) {
      fail(*v, name, "string");
      return;
    }
    out = v->get_ref<const std::string&>();
  }

  void Bool(std::string_view name, bool& out) {
    const Json* v = find(name);
    if (v == nullptr) {
      return;
    }
    if (!v->is_boolean()) {
      fail(*v, name, "bool");
      return;
    }
    out = v->get<bool>();
  }

  template <typename Int>
  void Integer(std::string_view name, Int& out, std::string_view type) {
    const Json* v = find(name);
    if (v == nullptr) {
      return;
    }
    if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        out = static_cast<Int>(u);
        return;
      }
    } else if (v->is_number_integer()) {
      const auto s = v->get<int64_t>();
      if (s >= std::numeric_limits<Int>::min() && s <= std::numeric_limits<Int>::max()) {
        out = static_cast<Int>(s);
        return;
      }
    }
    fail(*v, name, type);
  }

  void Strings(std::string_view name, std::vector<std::string>& out) {
    const Json* v = find(name);
    if (v == nullptr) {
      return;
    }
    std::vector<std::string> values;
    if (v->is_array()) {
      for (const Json& item : *v) {
        if (item.is_null()) {
          values.emplace_back();
        } else if (item.is_string()) {
          values.push_back(item.get<std::string>());
        } else {
          fail(item, name, "list of string");
          return;
        }
      }
    } else {
      fail(*v, name, "list of string");
      return;
    }
    out = std::move(values);
  }

  const std::optional<util::Error>& Failure() const { return failure_; }
  // Success, or the first failure.
  util::Status Done() const {
    if (failure_) {
      return *failure_;
    }
    return util::Ok();
  }

 private:
  // The member named `name`: spelled exactly so, else the last one equal to
  // it without regard to letter case. Null counts as absent.
  const Json* find(std::string_view name) const {
    if (failure_) {
      return nullptr;
    }
    const Json* folded = nullptr;
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (it.key() == name) {
        folded = &it.value();
        break;
      }
      if (equalFoldAscii(it.key(), name)) {
        folded = &it.value();
      }
    }
    return folded != nullptr && !folded->is_null() ? folded : nullptr;
  }

  void fail(const Json& v, std::string_view name, std::string_view type) {
    failure_ =
        util::Error(fmt::format("cannot decode JSON {} into field {}.{} of type {}", describe(v), record_, name, type));
  }

  const Json& object_;
  std::string_view record_;
  std::optional<util::Error> failure_;
};

}  // namespace korvid::core
