/*
 * Encodes the core records into compact JSON by hand and decodes them back through nlohmann's
 * ordered_json. Encoding goes through JsonObjectWriter, whose String, Bool, Int and Strings calls
 * each write a member only when its value is non-empty; appendArray wraps records in brackets.
 * Decoding runs ParseFirstValue on the text, then a per-record decoder that feeds an ObjectReader
 * field by field and returns its first failure. decodeList applies such a decoder to each array
 * element. Error texts name a value only through describe(), so string contents never appear in
 * them.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "core/json_value.h"
#include "util/text.h"

namespace korvid::core {

namespace {

// ordered_json keeps the members in document order, which decides between
// two keys that differ only in letter case.

constexpr auto kEscape = util::JsonEscape::kHtmlSafe;

// Each element goes through AppendJsonString with the same HTML-safe escaping as every string
// member, and the separators are bare commas with no blanks.
void appendStringArray(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    util::AppendJsonString(out, values[i], kEscape);
  }
  out += ']';
}

// An empty vector yields "[]"; each element is written by the AppendJson overload for its record
// type.
template <typename T>
void appendArray(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    AppendJson(out, items[i]);
  }
  out += ']';
}

// The record name goes into the message, so an array handed to decodeKeyEntry gives "cannot decode
// JSON array into KeyEntry".
util::Error notARecord(const Json& v, std::string_view record) {
  return util::Error(fmt::format("cannot decode JSON {} into {}", describe(v), record));
}

util::Result<KeyEntry> decodeKeyEntry(const Json& v) {
  if (!v.is_object()) {
    return notARecord(v, "KeyEntry");
  }
  KeyEntry key;
  // Every field is read without checking in between; after the first type mismatch the reader
  // skips the later reads, so the reported error is for the earliest bad field in this order. The
  // strings "int64" and "int" only label the error text.
  ObjectReader r(v, "KeyEntry");
  r.String("File", key.FileInfo.File);
  r.Integer("ModTime", key.FileInfo.ModTime, "int64");
  r.String("Mode", key.FileInfo.Mode);
  r.Strings("Options", key.Options);
  r.String("PublicKey", key.PublicKey);
  r.String("Comment", key.Comment);
  r.Bool("IsCAKey", key.IsCAKey);
  r.Integer("Index", key.Index, "int");
  r.Bool("IsInputKey", key.IsInputKey);
  if (r.Failure()) {
    return *r.Failure();
  }
  return key;
}

util::Result<PrincipalEntry> decodePrincipalEntry(const Json& v) {
  if (!v.is_object()) {
    return notARecord(v, "PrincipalEntry");
  }
  PrincipalEntry principal;
  ObjectReader r(v, "PrincipalEntry");
  r.Strings("Options", principal.Options);
  r.String("Name", principal.Name);
  if (r.Failure()) {
    return *r.Failure();
  }
  return principal;
}

util::Result<AuthResult> decodeAuthResult(const Json& v) {
  if (!v.is_object()) {
    return notARecord(v, "AuthResult");
  }
  AuthResult result;
  ObjectReader r(v, "AuthResult");
  r.Bool("Deny", result.Deny);
  r.String("Output", result.Output);
  if (r.Failure()) {
    return *r.Failure();
  }
  return result;
}

// A null list is an empty one, and a null element an empty record.
template <typename T>
util::Result<std::vector<T>> decodeList(const Json& v, util::Result<T> (*decode)(const Json&),
                                        std::string_view record) {
  std::vector<T> items;
  if (v.is_null()) {
    return items;
  }
  if (!v.is_array()) {
    return util::Error(fmt::format("cannot decode JSON {} into list of {}", describe(v), record));
  }
  // A failing element's error is wrapped with its zero-based index, so a bad third element is
  // reported with "element 2".
  for (size_t i = 0; i < v.size(); ++i) {
    // A null element becomes a default-constructed record rather than an error.
    if (v[i].is_null()) {
      items.emplace_back();
      continue;
    }
    auto item = decode(v[i]);
    if (!item) {
      return util::Wrap(item.error(), fmt::format("element {}", i));
    }
    items.push_back(std::move(*item));
  }
  return items;
}

template <typename T>
util::Result<T> parseWith(std::string_view json, util::Result<T> (*decode)(const Json&)) {
  // Text after the first value is never examined, so "{} trailing" decodes as an empty record.
  auto value = ParseFirstValue(json);
  if (!value) {
    return value.error();
  }
  return decode(*value);
}

}  // namespace

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

// first_ gives a leading comma only to the second and later written members. Omitted members never
// reach Key, so String("File", "") followed by Int("ModTime", 5) yields {"ModTime":5}.
void JsonObjectWriter::Key(std::string_view key) {
  if (!first_) {
    out_ += ',';
  }
  first_ = false;
  util::AppendJsonString(out_, key, kEscape);
  out_ += ':';
}

JsonObjectWriter& JsonObjectWriter::String(std::string_view key, std::string_view value) {
  if (!value.empty()) {
    Key(key);
    util::AppendJsonString(out_, value, kEscape);
  }
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Bool(std::string_view key, bool value) {
  if (value) {
    Key(key);
    out_ += "true";
  }
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Int(std::string_view key, int64_t value) {
  if (value != 0) {
    Key(key);
    // 24 bytes hold the longest int64 text, "-9223372036854775808" at 20 characters, so to_chars
    // cannot run out of room and res.ptr marks the end of the digits.
    char buf[24];
    const auto res = std::to_chars(std::begin(buf), std::end(buf), value);
    out_.append(buf, res.ptr);
  }
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Strings(std::string_view key, const std::vector<std::string>& values) {
  if (!values.empty()) {
    Key(key);
    appendStringArray(out_, values);
  }
  return *this;
}

void JsonObjectWriter::Finish() { out_ += '}'; }

void AppendJson(std::string& out, const KeyEntry& key) {
  JsonObjectWriter w(out);
  // The order of the chained calls is the member order of the output.
  w.String("File", key.FileInfo.File)
      .Int("ModTime", key.FileInfo.ModTime)
      .String("Mode", key.FileInfo.Mode)
      .Strings("Options", key.Options)
      .String("PublicKey", key.PublicKey)
      .String("Comment", key.Comment)
      .Bool("IsCAKey", key.IsCAKey)
      .Int("Index", key.Index)
      .Bool("IsInputKey", key.IsInputKey)
      .Finish();
}

void AppendJson(std::string& out, const PrincipalEntry& principal) {
  JsonObjectWriter w(out);
  w.Strings("Options", principal.Options).String("Name", principal.Name).Finish();
}

void AppendJson(std::string& out, const AuthResult& result) {
  JsonObjectWriter w(out);
  w.Bool("Deny", result.Deny).String("Output", result.Output).Finish();
}

void AppendJson(std::string& out, const std::vector<KeyEntry>& keys) { appendArray(out, keys); }

void AppendJson(std::string& out, const std::vector<PrincipalEntry>& principals) { appendArray(out, principals); }

// Built by hand with a fixed two-blank indent; with both members set, the result is "{\n
// \"Deny\": true,\n  \"Output\": \"x\"\n}".
std::string ToIndentedJson(const AuthResult& result) {
  std::string members;
  if (result.Deny) {
    members += "\n  \"Deny\": true";
  }
  if (!result.Output.empty()) {
    if (!members.empty()) {
      members += ',';
    }
    members += "\n  \"Output\": ";
    util::AppendJsonString(members, result.Output, kEscape);
  }
  return members.empty() ? "{}" : "{" + members + "\n}";
}

util::Result<AuthResult> ParseAuthResult(std::string_view json) { return parseWith(json, &decodeAuthResult); }

util::Result<KeyEntry> ParseKeyEntry(std::string_view json) { return parseWith(json, &decodeKeyEntry); }

util::Result<PrincipalEntry> ParsePrincipalEntry(std::string_view json) {
  return parseWith(json, &decodePrincipalEntry);
}

util::Result<std::vector<KeyEntry>> ParseKeyEntries(std::string_view json) {
  // The template argument is spelled out because deduction does not consider the lambda's
  // conversion to a function pointer. That conversion exists only because the lambda captures
  // nothing.
  return parseWith<std::vector<KeyEntry>>(
      json, [](const Json& v) { return decodeList<KeyEntry>(v, &decodeKeyEntry, "KeyEntry"); });
}

util::Result<std::vector<PrincipalEntry>> ParsePrincipalEntries(std::string_view json) {
  return parseWith<std::vector<PrincipalEntry>>(
      json, [](const Json& v) { return decodeList<PrincipalEntry>(v, &decodePrincipalEntry, "PrincipalEntry"); });
}

// Numbers show their dump text, so 3.5 appears as "number 3.5"; binary and discarded values fall
// through to "value".
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number " + v.dump();
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  return "value";
}

// Only A to Z are folded. Every other byte, including each byte of a multi-byte UTF-8 letter, must
// match exactly, so "É" and "é" differ.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

namespace {
// 1-based line of the byte at 1-based position `byte` of `text`.
size_t lineOf(std::string_view text, size_t byte) {
  const size_t end = std::min(text.size(), byte > 0 ? byte - 1 : 0);
  return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}
}  // namespace

util::Result<Json> ParseFirstValue(std::string_view text) {
  // The parser rejects invalid UTF-8 outright; outside text is read
  // leniently instead, each bad byte standing for U+FFFD.
  std::istringstream in(util::ReplaceInvalidUtf8(text));
  try {
    Json value;
    // The stream form of the parser stops after the first value instead of
    // demanding the end of the input.
    in >> value;
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    // Only the position: the library's text quotes the bytes it last read,
    // and an answer of the token endpoint carries tokens.
    return util::Error(fmt::format("invalid JSON: parse error at line {}, byte {}", lineOf(text, e.byte), e.byte));
  } catch (const std::exception& e) {
    // Any other exception type still ends as an error result, which keeps ParseFirstValue from
    // throwing.
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      if (const size_t end = what.find("] "); end != std::string_view::npos) {
        what.remove_prefix(end + 2);
      }
    }
    return util::Error(fmt::format("invalid JSON: {}", what));
  }
}

}  // namespace korvid::core
