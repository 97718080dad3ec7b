/*
 * Checks a JSON text read from a stream by the same acceptance rules as nlohmann's parser, while
 * building only the parts a JsonKeepRule asks for. Reader buffers the stream in 64 KiB chunks.
 * read_value picks a path by the rule's mode: capture the raw text and parse it with nlohmann
 * (read_whole), walk an object's members (read_members), stream array elements to callbacks
 * (read_elements), or check and skip the value (skip_value) and return a type placeholder. Every
 * byte goes through get(), which also appends to the capture buffer while read_whole is active.
 */
#include "data/json_stream.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using Mode = JsonKeepRule::Mode;

// Every syntax error goes through here, so callers only ever see JsonStreamError.
[[noreturn]] void invalid(const char* what) { throw JsonStreamError(what); }

// strtod without the process locale's decimal point.
double c_strtod(const std::string& text) {
  // The locale is created once per process, so strtod_l reads '.' as the decimal point whatever
  // locale the program has set.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

bool is_hex(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(int c) {
  if (c <= '9') return c - '0';
  // OR-ing with 0x20 lower-cases a letter: 'B' (0x42) becomes 'b' (0x62), which gives 11. Callers
  // check is_hex first.
  return (c | 0x20) - 'a' + 10;
}

class Reader {
 public:
  explicit Reader(std::istream& in) : in_(in) {}

  // A lone 0xEF that is not followed by 0xBB 0xBF fails, and so does input that ends inside the
  // mark.
  Json read_document(const JsonKeepRule& rule) {
    // A UTF-8 byte order mark is skipped; a partial one is an error.
    if (peek() == 0xEF) {
      get();
      if (get() != 0xBB || get() != 0xBF) invalid("byte order mark");
    }
    Json root = read_value(rule);
    skip_space();
    // nlohmann's lexer reads a NUL byte as the end of the input.
    if (peek() != -1 && peek() != 0) invalid("text after the document");
    return root;
  }

 private:
  static constexpr std::size_t CHUNK = 64 * 1024;

  // The buffer is refilled only when it is used up. Bytes come back as 0..255 and the end as -1,
  // so a 0xFF byte cannot be mistaken for the end.
  int peek() {
    if (pos_ == len_) {
      // Once a read has hit end of file, the stream tests false and no further read is tried.
      if (!in_) return -1;
      in_.read(buffer_, CHUNK);
      len_ = static_cast<std::size_t>(in_.gcount());
      pos_ = 0;
      if (len_ == 0) return -1;
    }
    return static_cast<unsigned char>(buffer_[pos_]);
  }

  int get() {
    const int c = peek();
    if (c >= 0) {
      ++pos_;
      // Bytes are recorded only when consumed, never on peek, so the capture holds exactly the
      // value's text.
      if (capture_) capture_->push_back(static_cast<char>(c));
    }
    return c;
  }

  void expect(int c) {
    if (get() != c) invalid("unexpected character");
  }

  void skip_space() {
    // Only the four JSON whitespace bytes are skipped; any other byte, or -1 at the end, stops the
    // loop.
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) get();
  }

  // Reads the value in its raw text and parses that with nlohmann, so a kept
  // value is exactly what the whole-document parser would have built.
  Json read_whole() {
    std::string raw;
    capture_ = &raw;
    skip_value();
    capture_ = nullptr;
    // With false as the third argument, parse returns a discarded value instead of throwing;
    // skip_value has already checked the syntax.
    Json parsed = Json::parse(raw, nullptr, false);
    if (parsed.is_discarded()) invalid("value");
    return parsed;
  }

  Json read_value(const JsonKeepRule& rule) {
    skip_space();
    const int c = peek();
    // whole applies to any value type. members and elements apply only when the value opens with
    // the matching bracket; otherwise the value falls through and keeps only its type.
    if (rule.mode == Mode::whole) return read_whole();
    if (rule.mode == Mode::members && c == '{') return read_members(rule);
    if (rule.mode == Mode::elements && c == '[') return read_elements(rule);
    // drop rules also end up here: the value is checked, then a placeholder is returned.
    skip_value();
    switch (c) {
      case '{':
        return Json::object();
      case '[':
        return Json::array();
      case '"':
        return "";
      case 't':
        return true;
      case 'f':
        return false;
      case 'n':
        return nullptr;
      default:
        // Only numbers reach the default, because skip_value has already refused every other
        // start.
        return 0;
    }
  }

  // A named rule wins. Otherwise the first entry of others, if there is one, applies to every
  // unnamed key. nullptr means the member is dropped.
  const JsonKeepRule* rule_for(const JsonKeepRule& rule, const std::string& key) const {
    for (const JsonKeepRule& member : rule.members)
      if (member.name == key) return &member;
    return rule.others.empty() ? nullptr : &rule.others.front();
  }

  Json read_members(const JsonKeepRule& rule) {
    Json object = Json::object();
    expect('{');
    skip_space();
    if (peek() == '}') {
      get();
      return object;
    }
    for (;;) {
      skip_space();
      if (peek() != '"') invalid("object key");
      const std::string key = read_whole().get<std::string>();
      skip_space();
      expect(':');
      const JsonKeepRule* member = rule_for(rule, key);
      // Drop rules and unmatched keys are checked and skipped without being stored.
      if (member && member->mode != Mode::drop) {
        // A repeated key keeps its first place and its last value, as nlohmann does.
        object[key] = read_value(*member);
      } else {
        skip_space();
        skip_value();
      }
      skip_space();
      const int c = get();
      if (c == '}') return object;
      if (c != ',') invalid("object");
    }
  }

  // Elements are never stored: each one is parsed whole and moved into on_element, and the
  // returned array is always empty. on_start fires right after '[', before any element.
  Json read_elements(const JsonKeepRule& rule) {
    expect('[');
    if (rule.on_start) rule.on_start();
    skip_space();
    if (peek() == ']') {
      get();
      return Json::array();
    }
    for (;;) {
      skip_space();
      Json element = read_whole();
      if (rule.on_element) rule.on_element(std::move(element));
      skip_space();
      const int c = get();
      if (c == ']') return Json::array();
      if (c != ',') invalid("array");
    }
  }

  // Checks one value of any depth without recursion: nesting is bounded only
  // by the file size.
  void skip_value() {
    // The stack holds '{' or '[' for each container still open, in place of recursion.
    std::vector<char> open;
    for (;;) {
      skip_space();
      const int c = peek();
      if (c == '{' || c == '[') {
        get();
        skip_space();
        // An empty container is finished at once and goes on to the closing loop like a scalar.
        if (peek() == (c == '{' ? '}' : ']')) {
          get();
        } else {
          open.push_back(static_cast<char>(c));
          // On entering an object, its first key and colon are consumed here, so the next pass
          // reads a value.
          if (c == '{') key_and_colon();
          continue;
        }
      } else if (c == '"') {
        get();
        skip_string();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        skip_number();
      } else if (c == 't') {
        literal("true");
      } else if (c == 'f') {
        literal("false");
      } else if (c == 'n') {
        literal("null");
      } else {
        invalid("value");
      }
      // After a value: close what ends here, or go on to the next member.
      for (;;) {
        // After a scalar or a closed container, closers are consumed until a comma resumes the
        // outer loop or the stack empties. For [1,{"a":2}], after 2 the '}' pops the object, then
        // ']' pops the array and the function returns.
        if (open.empty()) return;
        skip_space();
        const int next = get();
        const char top = open.back();
        if (next == ',') {
          if (top == '{') key_and_colon();
          break;
        }
        if (next != (top == '{' ? '}' : ']')) invalid("container");
        open.pop_back();
      }
    }
  }

  void key_and_colon() {
    skip_space();
    expect('"');
    skip_string();
    skip_space();
    expect(':');
  }

  void literal(const char* word) {
    for (const char* p = word; *p; ++p) expect(*p);
  }

  void skip_number() {
    std::string text;
    // Characters are collected only for the range check at the end; the number itself is not kept.
    auto take = [&] { text.push_back(static_cast<char>(get())); };
    auto digits = [&] {
      if (!(peek() >= '0' && peek() <= '9')) invalid("number");
      while (peek() >= '0' && peek() <= '9') take();
    };
    if (peek() == '-') take();
    // A leading zero takes no more digits: in 012 only the 0 is taken, and the 1 is refused by
    // whatever reads next.
    if (peek() == '0') {
      take();
    } else {
      digits();
    }
    if (peek() == '.') {
      take();
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      take();
      if (peek() == '+' || peek() == '-') take();
      digits();
    }
    // nlohmann reads integers that do not fit as floating point, and refuses
    // any number that overflows a double.
    if (!std::isfinite(c_strtod(text))) invalid("number overflow");
  }

  int read_hex4() {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = get();
      if (!is_hex(c)) invalid("escape");
      value = value * 16 + hex_value(c);
    }
    return value;
  }

  void continuation(int low, int high) {
    const int c = get();
    if (c < low || c > high) invalid("UTF-8");
  }

  // After the opening quote: escapes, no control characters, well-formed UTF-8.
  void skip_string() {
    for (;;) {
      const int c = get();
      if (c == '"') return;
      if (c < 0x20) invalid("string");  // also the end of the text
      if (c == '\\') {
        const int e = get();
        if (e == 'u') {
          const int unit = read_hex4();
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (get() != '\\' || get() != 'u') invalid("surrogate");
            const int low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) invalid("surrogate");
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            invalid("surrogate");
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                   e != 'r' && e != 't') {
          invalid("escape");
        }
      } else if (c < 0x80) {
        continue;
      } else if (c >= 0xC2 && c <= 0xDF) {
        continuation(0x80, 0xBF);
      } else if (c == 0xE0) {
        // E0 needs A0..BF to rule out overlong forms, ED needs 80..9F to exclude surrogates, and
        // F0 needs 90..BF and F4 needs 80..8F to stay within U+10FFFF.
        continuation(0xA0, 0xBF);
        continuation(0x80, 0xBF);
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        continuation(0x80, 0xBF);
        continuation(0x80, 0xBF);
      } else if (c == 0xED) {
        continuation(0x80, 0x9F);
        continuation(0x80, 0xBF);
      } else if (c == 0xF0) {
        continuation(0x90, 0xBF);
        continuation(0x80, 0xBF);
        continuation(0x80, 0xBF);
      } else if (c >= 0xF1 && c <= 0xF3) {
        continuation(0x80, 0xBF);
        continuation(0x80, 0xBF);
        continuation(0x80, 0xBF);
      } else if (c == 0xF4) {
        continuation(0x80, 0x8F);
        continuation(0x80, 0xBF);
        continuation(0x80, 0xBF);
      } else {
        // C0, C1, F5..FF and bare continuation bytes 80..BF end up here.
        invalid("UTF-8");
      }
    }
  }

  std::istream& in_;
  char buffer_[CHUNK];
  std::size_t pos_ = 0, len_ = 0;
  // Non-null only while read_whole is collecting a value's text.
  std::string* capture_ = nullptr;
};

}  // namespace

Json read_pruned_json(std::istream& in, const JsonKeepRule& rule) {
  // Reader holds its 64 KiB buffer inline, so the Reader is placed on the heap and not on the
  // stack.
  auto reader = std::make_unique<Reader>(in);
  return reader->read_document(rule);
}

}  // namespace tarvolo
