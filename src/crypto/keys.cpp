#include "crypto/keys.h"

#include <fmt/format.h>
#include <nettle/base64.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "crypto/wire.h"
#include "util/text.h"

namespace korvid::crypto {
namespace {

struct TypeName {
  std::string_view name;
  KeyKind kind;
  bool cert;
  // Only looked up from text; never written (signature algorithm names that
  // sshd also accepts as key type names).
  bool alias;
};

constexpr std::array kTypes = {
    TypeName{"ssh-rsa", KeyKind::kRsa, false, false},
    TypeName{"ssh-dss", KeyKind::kDsa, false, false},
    TypeName{"ecdsa-sha2-nistp256", KeyKind::kEcdsaP256, false, false},
    TypeName{"ecdsa-sha2-nistp384", KeyKind::kEcdsaP384, false, false},
    TypeName{"ecdsa-sha2-nistp521", KeyKind::kEcdsaP521, false, false},
    TypeName{"ssh-ed25519", KeyKind::kEd25519, false, false},
    TypeName{"sk-ecdsa-sha2-nistp256@openssh.com", KeyKind::kSkEcdsaP256, false, false},
    TypeName{"sk-ssh-ed25519@openssh.com", KeyKind::kSkEd25519, false, false},
    TypeName{"ssh-rsa-cert-v01@openssh.com", KeyKind::kRsa, true, false},
    TypeName{"ssh-dss-cert-v01@openssh.com", KeyKind::kDsa, true, false},
    TypeName{"ecdsa-sha2-nistp256-cert-v01@openssh.com", KeyKind::kEcdsaP256, true, false},
    TypeName{"ecdsa-sha2-nistp384-cert-v01@openssh.com", KeyKind::kEcdsaP384, true, false},
    TypeName{"ecdsa-sha2-nistp521-cert-v01@openssh.com", KeyKind::kEcdsaP521, true, false},
    TypeName{"ssh-ed25519-cert-v01@openssh.com", KeyKind::kEd25519, true, false},
    TypeName{"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", KeyKind::kSkEcdsaP256, true, false},
    TypeName{"sk-ssh-ed25519-cert-v01@openssh.com", KeyKind::kSkEd25519, true, false},
    TypeName{"rsa-sha2-256", KeyKind::kRsa, false, true},
    TypeName{"rsa-sha2-512", KeyKind::kRsa, false, true},
    TypeName{"rsa-sha2-256-cert-v01@openssh.com", KeyKind::kRsa, true, true},
    TypeName{"rsa-sha2-512-cert-v01@openssh.com", KeyKind::kRsa, true, true},
};

// sshd also takes the short names of plain key types in any letter case
// ("ED25519 AAAA..."); generic "ECDSA" names no curve, so it is not one.
struct ShortName {
  std::string_view name;
  KeyKind kind;
};
constexpr std::array kShortNames = {
    ShortName{"rsa", KeyKind::kRsa},
    ShortName{"dsa", KeyKind::kDsa},
    ShortName{"ed25519", KeyKind::kEd25519},
    ShortName{"ecdsa-sk", KeyKind::kSkEcdsaP256},
    ShortName{"ed25519-sk", KeyKind::kSkEd25519},
};

std::optional<TypeName> lookupType(std::string_view name) {
  for (const auto& t : kTypes) {
    if (t.name == name) {
      return t;
    }
  }
  // Compared letter by letter: every option field of every line comes
  // through here, and a lower-cased copy would be an allocation each.
  const auto sameFolded = [](std::string_view a, std::string_view lower) {
    return a.size() == lower.size() && std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
             return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
           });
  };
  for (const auto& s : kShortNames) {
    if (sameFolded(name, s.name)) {
      return TypeName{name, s.kind, false, true};
    }
  }
  return std::nullopt;
}

std::string_view canonicalName(KeyKind kind, bool cert) {
  for (const auto& t : kTypes) {
    if (!t.alias && t.kind == kind && t.cert == cert) {
      return t.name;
    }
  }
  return {};
}

util::Error truncated(std::string_view what) {
  return util::Error(fmt::format("invalid key blob: truncated {}", what));
}

// Curve name and length of one coordinate for the ECDSA kinds.
struct Curve {
  std::string_view name;
  size_t coordBytes;
};
std::optional<Curve> curveOf(KeyKind kind) {
  switch (kind) {
    case KeyKind::kEcdsaP256:
    case KeyKind::kSkEcdsaP256: return Curve{"nistp256", 32};
    case KeyKind::kEcdsaP384: return Curve{"nistp384", 48};
    case KeyKind::kEcdsaP521: return Curve{"nistp521", 66};
    default: return std::nullopt;
  }
}

// Reads the public parameters of a key of `kind`.
util::Status readKeyFields(WireReader& r, KeyKind kind) {
  switch (kind) {
    case KeyKind::kRsa:
      if (!r.Mpint() || !r.Mpint()) {
        return truncated("RSA key");
      }
      return util::Ok();
    case KeyKind::kDsa:
      if (!r.Mpint() || !r.Mpint() || !r.Mpint() || !r.Mpint()) {
        return truncated("DSA key");
      }
      return util::Ok();
    case KeyKind::kEd25519:
    case KeyKind::kSkEd25519: {
      const auto pk = r.String();
      if (!pk) {
        return truncated("Ed25519 key");
      }
      if (pk->size() != 32) {
        return util::Error(fmt::format("invalid key blob: Ed25519 key of {} bytes", pk->size()));
      }
      break;
    }
    case KeyKind::kEcdsaP256:
    case KeyKind::kEcdsaP384:
    case KeyKind::kEcdsaP521:
    case KeyKind::kSkEcdsaP256: {
      const Curve curve = *curveOf(kind);
      const auto name = r.CString();
      const auto point = r.String();
      if (!name || !point) {
        return truncated("ECDSA key");
      }
      if (*name != curve.name) {
        return util::Error(fmt::format("invalid key blob: curve {} does not match the key type", util::Quote(*name)));
      }
      // Only uncompressed points (0x04, X, Y), as sshd.
      if (point->size() != 1 + 2 * curve.coordBytes || (*point)[0] != 0x04) {
        return util::Error(
            fmt::format("invalid key blob: EC point of {} bytes for curve {}", point->size(), curve.name));
      }
      break;
    }
  }
  if (kind == KeyKind::kSkEcdsaP256 || kind == KeyKind::kSkEd25519) {
    if (!r.CString()) {
      return truncated("security key application");
    }
  }
  return util::Ok();
}

// A list of (name, data) pairs: certificate critical options or extensions.
// The names go to `names` when it is not null.
bool readNamedList(std::string_view packed, std::vector<std::string>* names) {
  WireReader r(packed);
  while (!r.empty()) {
    const auto name = r.CString();
    if (!name || !r.String()) {
      return false;
    }
    if (names != nullptr) {
      names->emplace_back(*name);
    }
  }
  return true;
}

// The kind of key a blob holds.
struct Shape {
  KeyKind kind;
  bool cert;
};

util::Result<Shape> decodeBlob(std::string_view blob, bool allowCert, PublicKey* out);

// Checks the certificate fields after the certified key; they are stored in
// `c` when it is not null.
util::Status readCertFields(WireReader& r, Certificate* c) {
  constexpr size_t kMaxPrincipals = 256;  // sshd refuses certificates with more
  const auto serial = r.U64();
  const auto type = r.U32();
  const auto keyId = r.CString();
  const auto principals = r.String();
  const auto validAfter = r.U64();
  const auto validBefore = r.U64();
  const auto critical = r.String();
  const auto extensions = r.String();
  const auto reserved = r.String();
  const auto signatureKey = r.String();
  const auto signature = r.String();
  if (!serial || !type || !keyId || !principals || !validAfter || !validBefore || !critical || !extensions ||
      !reserved || !signatureKey || !signature) {
    return truncated("certificate");
  }
  if (*type != 1 && *type != 2) {
    return util::Error(fmt::format("invalid certificate: unknown certificate type {}", *type));
  }
  WireReader pr(*principals);
  for (size_t count = 0; !pr.empty(); ++count) {
    const auto p = pr.CString();
    if (!p) {
      return util::Error("invalid certificate: malformed principals");
    }
    if (count == kMaxPrincipals) {
      return util::Error("invalid certificate: too many principals");
    }
    if (c != nullptr) {
      c->ValidPrincipals.emplace_back(*p);
    }
  }
  if (!readNamedList(*critical, c != nullptr ? &c->CriticalOptions : nullptr) ||
      !readNamedList(*extensions, c != nullptr ? &c->Extensions : nullptr)) {
    return util::Error("invalid certificate: malformed options or extensions");
  }
  PublicKey ca;
  if (auto st = decodeBlob(*signatureKey, false, c != nullptr ? &ca : nullptr); !st) {
    return util::Wrap(st.error(), "invalid certificate signing key");
  }
  WireReader sr(*signature);
  if (!sr.CString() || !sr.String()) {
    return util::Error("invalid certificate: malformed signature");
  }
  if (c != nullptr) {
    c->Serial = *serial;
    c->Type = *type;
    c->KeyId = std::string(*keyId);
    c->ValidAfter = *validAfter;
    c->ValidBefore = *validBefore;
    c->SignatureKeyType = ca.Type;
    c->SignatureKey = std::move(ca.Blob);
    c->Signature = std::string(*signature);
  }
  return util::Ok();
}

// The blob with the canonical type name in front, whatever alias it used.
void canonicalBlob(std::string_view blob, std::string_view type, std::string& out) {
  WireReader body(blob);
  (void)body.String();
  out.clear();
  out.reserve(4 + type.size() + body.remaining());
  const uint32_t n = static_cast<uint32_t>(type.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>((n >> 16) & 0xFF);
  out += static_cast<char>((n >> 8) & 0xFF);
  out += static_cast<char>(n & 0xFF);
  out += type;
  out += body.rest();
}

// Checks a whole blob; fills `out` (canonical blob, certificate fields) only
// when it is not null, so a caller that only prints the key allocates
// nothing here.
util::Result<Shape> decodeBlob(std::string_view blob, bool allowCert, PublicKey* out) {
  WireReader r(blob);
  const auto typeName = r.CString();
  if (!typeName) {
    return truncated("key type");
  }
  const auto type = lookupType(*typeName);
  if (!type) {
    return util::Error(fmt::format("invalid key blob: unknown key type {}", util::Quote(*typeName)));
  }
  if (type->cert && !allowCert) {
    return util::Error("invalid key blob: a certificate where a plain key is required");
  }
  Certificate* cert = nullptr;
  if (out != nullptr && type->cert) {
    cert = &out->Cert.emplace();
  }
  if (type->cert) {
    const auto nonce = r.String();
    if (!nonce) {
      return truncated("certificate nonce");
    }
    if (cert != nullptr) {
      cert->Nonce = std::string(*nonce);
    }
  }
  if (auto st = readKeyFields(r, type->kind); !st) {
    return st.error();
  }
  if (type->cert) {
    if (auto st = readCertFields(r, cert); !st) {
      return st.error();
    }
  }
  if (!r.empty()) {
    return util::Error(fmt::format("invalid key blob: {} bytes of trailing data", r.remaining()));
  }
  if (out != nullptr) {
    out->Kind = type->kind;
    out->Type = std::string(canonicalName(type->kind, type->cert));
    canonicalBlob(blob, out->Type, out->Blob);
  }
  return Shape{type->kind, type->cert};
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) {
    ++i;
  }
  return s.substr(i);
}

// The first word (up to a blank) and what follows it.
std::pair<std::string_view, std::string_view> word(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !isBlank(s[i])) {
    ++i;
  }
  return {s.substr(0, i), s.substr(i)};
}

// The words of "type base64 [comment]", the part of a line after any options.
struct KeyWords {
  KeyKind kind;
  bool cert;
  std::string_view type;
  std::string_view data;
  std::string_view comment;
};

util::Result<KeyWords> splitKeyPart(std::string_view s) {
  const auto [typeWord, afterType] = word(s);
  const auto lineType = lookupType(typeWord);
  if (!lineType) {
    return util::Error(fmt::format("no key found: unknown key type {}", util::Quote(typeWord)));
  }
  const auto [data, comment] = word(skipBlanks(afterType));
  if (data.empty()) {
    return util::Error("no key found: missing key data");
  }
  return KeyWords{lineType->kind, lineType->cert, typeWord, data, util::TrimSpace(comment)};
}

util::Error typeMismatch(std::string_view typeWord, std::string_view blobType) {
  return util::Error(
      fmt::format("key type mismatch: the line says {}, the key is {}", util::Quote(typeWord), util::Quote(blobType)));
}

util::Result<AuthorizedKey> parseKeyPart(std::string_view s) {
  auto words = splitKeyPart(s);
  if (!words) {
    return words.error();
  }
  auto blob = Base64Decode(words->data);
  if (!blob) {
    return util::Error("invalid base64 key data");
  }
  AuthorizedKey out;
  if (auto shape = decodeBlob(*blob, true, &out.Key); !shape) {
    return shape.error();
  }
  if (out.Key.Kind != words->kind || out.Key.IsCertificate() != words->cert) {
    return typeMismatch(words->type, out.Key.Type);
  }
  out.Comment = std::string(words->comment);
  return out;
}

// As sshd: first the line as a bare key, then as options and a key. `part`
// parses "type base64 [comment]" into a T, which has Options.
template <typename T, typename Part>
util::Result<T> parseLine(std::string_view line, Part&& part) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  line = skipBlanks(line);
  if (line.empty() || line[0] == '#') {
    return util::Error("no key found");
  }
  // Most lines that fail as a bare key are lines with options; the bare
  // attempt's error is built only when it is the one reported.
  std::optional<util::Result<T>> bare;
  if (lookupType(word(line).first)) {
    bare.emplace(part(line));
    if (*bare) {
      return std::move(*bare);
    }
  }
  const auto bareError = [&]() -> util::Result<T> { return bare ? std::move(*bare) : part(line); };
  size_t end = 0;
  bool quoted = false;
  for (; end < line.size() && (quoted || !isBlank(line[end])); ++end) {
    if (line[end] == '\\' && end + 1 < line.size() && line[end + 1] == '"') {
      ++end;
    } else if (line[end] == '"') {
      quoted = !quoted;
    }
  }
  if (quoted) {
    return bare ? bareError() : util::Error("no key found: unterminated quote in options");
  }
  // Report what went wrong with the key the line most likely holds.
  const std::string_view rest = skipBlanks(line.substr(end));
  if (!lookupType(word(rest).first)) {
    return bareError();
  }
  util::Result<T> withOptions = part(rest);
  if (!withOptions) {
    return withOptions;
  }
  withOptions->Options = SplitKeyOptions(line.substr(0, end));
  return withOptions;
}

// Appends "type base64" of a canonical blob to `out`.
void appendKeyText(std::string& out, std::string_view type, std::string_view blob) {
  const size_t at = out.size();
  out.resize(at + type.size() + 1 + BASE64_ENCODE_RAW_LENGTH(blob.size()));
  std::copy(type.begin(), type.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  out[at + type.size()] = ' ';
  base64_encode_raw(out.data() + at + type.size() + 1, blob.size(), reinterpret_cast<const uint8_t*>(blob.data()));
}

}  // namespace

util::Result<PublicKey> ParsePublicKeyBlob(std::string_view blob) {
  PublicKey key;
  if (auto shape = decodeBlob(blob, true, &key); !shape) {
    return shape.error();
  }
  return key;
}

std::vector<std::string> SplitKeyOptions(std::string_view field) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c == '\\' && i + 1 < field.size() && field[i + 1] == '"') {
      cur += c;
      cur += field[++i];
    } else if (c == '"') {
      quoted = !quoted;
      cur += c;
    } else if (c == ',' && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

util::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line) {
  return parseLine<AuthorizedKey>(line, parseKeyPart);
}

util::Result<KeyLine> KeyLineParser::Parse(std::string_view line) {
  return parseLine<KeyLine>(line, [this](std::string_view s) -> util::Result<KeyLine> {
    auto words = splitKeyPart(s);
    if (!words) {
      return words.error();
    }
    // The canonical form (as ssh-keygen writes it) is decoded here and
    // printed as it stands; anything else nettle decodes as before and the
    // key is encoded again.
    const bool canonical = detail::decodeCanonicalBase64(words->data, blob_);
    if (!canonical && !Base64DecodeInto(words->data, blob_)) {
      return util::Error("invalid base64 key data");
    }
    auto shape = decodeBlob(blob_, true, nullptr);
    if (!shape) {
      return shape.error();
    }
    const std::string_view type = canonicalName(shape->kind, shape->cert);
    if (shape->kind != words->kind || shape->cert != words->cert) {
      return typeMismatch(words->type, type);
    }
    KeyLine out;
    std::string_view blob = blob_;
    const bool namedCanonically = WireReader(blob).CString() == type;
    if (canonical && namedCanonically) {
      out.PublicKey.reserve(type.size() + 1 + words->data.size());
      out.PublicKey.append(type).append(1, ' ').append(words->data);
    } else {
      if (!namedCanonically) {
        canonicalBlob(blob_, type, canonical_);
        blob = canonical_;
      }
      out.PublicKey.reserve(type.size() + 1 + BASE64_ENCODE_RAW_LENGTH(blob.size()));
      appendKeyText(out.PublicKey, type, blob);
    }
    out.Comment = std::string(words->comment);
    return out;
  });
}

namespace detail {

namespace {

// Value of each base64 letter; 64 for anything else.
constexpr std::array<uint8_t, 256> kBase64Values = [] {
  std::array<uint8_t, 256> t{};
  t.fill(64);
  constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < letters.size(); ++i) {
    t[static_cast<uint8_t>(letters[i])] = static_cast<uint8_t>(i);
  }
  return t;
}();

}  // namespace

bool decodeCanonicalBase64(std::string_view text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) {
    return false;
  }
  const size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] != '=' ? 1 : 2;
  const size_t quads = text.size() / 4;
  out.resize(quads * 3 - pad);
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  // Whole groups of four letters, the last one only when it has no padding.
  const size_t full = pad == 0 ? quads : quads - 1;
  for (size_t q = 0; q < full; ++q, in += 4, o += 3) {
    const uint32_t a = kBase64Values[in[0]], b = kBase64Values[in[1]], c = kBase64Values[in[2]],
                   d = kBase64Values[in[3]];
    if ((a | b | c | d) >= 64) {
      return false;
    }
    const uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (pad == 0) {
    return true;
  }
  // The last group: two or three letters, then padding; the bits after the
  // last byte must be zero, or the text is not the one encoding of the bytes.
  const uint32_t a = kBase64Values[in[0]], b = kBase64Values[in[1]];
  const uint32_t c = pad == 1 ? kBase64Values[in[2]] : 0;
  if ((a | b | c) >= 64) {
    return false;
  }
  const uint32_t v = a << 18 | b << 12 | c << 6;
  o[0] = static_cast<uint8_t>(v >> 16);
  if (pad == 1) {
    o[1] = static_cast<uint8_t>(v >> 8);
    return (v & 0xFF) == 0;
  }
  return (v & 0xFFFF) == 0;
}

}  // namespace detail

bool Base64DecodeInto(std::string_view text, std::string& out) {
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  out.resize(BASE64_DECODE_LENGTH(text.size()));
  size_t n = out.size();
  if (base64_decode_update(&ctx, &n, reinterpret_cast<uint8_t*>(out.data()), text.size(), text.data()) != 1 ||
      base64_decode_final(&ctx) != 1) {
    return false;
  }
  out.resize(n);
  return true;
}

std::string AuthorizedKeyText(const PublicKey& key) {
  std::string out;
  out.reserve(key.Type.size() + 1 + BASE64_ENCODE_RAW_LENGTH(key.Blob.size()) + 1);
  appendKeyText(out, key.Type, key.Blob);
  return out;
}

std::string MarshalAuthorizedKey(const PublicKey& key) { return AuthorizedKeyText(key) + "\n"; }

std::string Base64Encode(std::string_view data) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(data.size()), '\0');
  base64_encode_raw(out.data(), data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  if (!Base64DecodeInto(text, out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace korvid::crypto
