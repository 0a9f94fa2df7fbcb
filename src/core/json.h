#pragma once

// JSON forms of the core records as they travel in the authorize request and
// its answer. Encoding is our own so that member order, the omission of
// empty members and the escaping are exact: members in field order, a member
// left out when it is false, 0, empty text or an empty list, compact output,
// strings escaped HTML-safe ("<", ">", "&", U+2028, U+2029 as \uNNNN) with
// every invalid UTF-8 byte written as \ufffd.
//
// Decoding reads the first JSON value of its input and ignores whatever
// follows it. Object keys are matched to field names exactly first and
// otherwise without regard to ASCII letter case; unknown keys are ignored; a
// member that is null or missing keeps its empty value. Integer fields take
// only numbers without fraction or exponent that fit the field. Invalid UTF-8
// bytes in the input are each replaced by U+FFFD before parsing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "util/error.h"

namespace korvid::core {

// Appends the compact JSON object of `key`: "File", "ModTime", "Mode" of its
// FileInfo first, then "Options", "PublicKey", "Comment", "IsCAKey",
// "Index", "IsInputKey"; empty members left out.
void AppendJson(std::string& out, const KeyEntry& key);
// Appends {"Options":[...],"Name":"..."}, empty members left out.
void AppendJson(std::string& out, const PrincipalEntry& principal);
// Appends {"Deny":true,"Output":"..."}, empty members left out.
void AppendJson(std::string& out, const AuthResult& result);
// Appends a JSON array of the entries' objects; "[]" for no entries.
void AppendJson(std::string& out, const std::vector<KeyEntry>& keys);
void AppendJson(std::string& out, const std::vector<PrincipalEntry>& principals);

// The compact JSON text of any value that AppendJson() accepts.
template <typename T>
std::string ToJson(const T& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

// `result` as indented JSON for log lines: no prefix, two blanks per level,
// empty members left out, "{}" when both are empty; no final line feed.
std::string ToIndentedJson(const AuthResult& result);

// Writes one compact JSON object member by member with the records' rules:
// a member whose value is empty is left out. Lets a larger record (such as
// a request body) embed the lists of this package. Finish() must be called
// once to close the object; nothing may be written to `out` in between.
class JsonObjectWriter {
 public:
  // Appends the opening brace to `out`.
  explicit JsonObjectWriter(std::string& out);
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  // A string member, left out when `value` is empty.
  JsonObjectWriter& String(std::string_view key, std::string_view value);
  // A boolean member, left out when false.
  JsonObjectWriter& Bool(std::string_view key, bool value);
  // An integer member, left out when 0.
  JsonObjectWriter& Int(std::string_view key, int64_t value);
  // An array of strings, left out when `values` is empty.
  JsonObjectWriter& Strings(std::string_view key, const std::vector<std::string>& values);
  // An array of records written by AppendJson(), left out when empty.
  template <typename T>
  JsonObjectWriter& List(std::string_view key, const std::vector<T>& items) {
    if (!items.empty()) {
      Key(key);
      AppendJson(out_, items);
    }
    return *this;
  }
  // Appends the closing brace.
  void Finish();

 private:
  void Key(std::string_view key);

  std::string& out_;
  bool first_ = true;
};

// Decodes the server's decision. Errors: invalid JSON, a value that is not
// an object (null included), a member of the wrong type.
util::Result<AuthResult> ParseAuthResult(std::string_view json);
// Decodes one key object as AppendJson() writes it.
util::Result<KeyEntry> ParseKeyEntry(std::string_view json);
// Decodes one principal object as AppendJson() writes it.
util::Result<PrincipalEntry> ParsePrincipalEntry(std::string_view json);
// Decodes an array of key objects; null gives an empty list.
util::Result<std::vector<KeyEntry>> ParseKeyEntries(std::string_view json);
// Decodes an array of principal objects; null gives an empty list.
util::Result<std::vector<PrincipalEntry>> ParsePrincipalEntries(std::string_view json);

}  // namespace korvid::core
