/* JSON output: one object per line, built field by field. */
#ifndef KLUMO_TOOLS_JSON_H
#define KLUMO_TOOLS_JSON_H

#include <cstdint>
#include <string>
#include <vector>

namespace klumo::tools {

class JsonObject {
public:
	JsonObject &num(const char *key, int64_t v);
	JsonObject &str(const char *key, const std::string &v);
	JsonObject &boolean(const char *key, bool v);
	JsonObject &ids(const char *key, const std::vector<uint32_t> &v);
	JsonObject &object(const char *key, const JsonObject &v);
	JsonObject &null(const char *key);
	std::string text() const { return "{" + body_ + "}"; }

private:
	void key(const char *k);
	std::string body_;
};

// A JSON string literal of arbitrary bytes (escaped; bytes above 0x7f are
// taken as Latin-1 so that any payload makes valid JSON).
std::string json_string(const std::string &s);
// Lowercase hex of bytes, no separators.
std::string hex_of(const uint8_t *p, std::size_t n);

}  // namespace klumo::tools

#endif
