// The machine-readable account of one run (--json): one JSON object on
// standard output when the command ends, with or without success.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace torvcli {

// A JSON value already spelt out.
struct Json {
    std::string text;
    static Json str(const std::string& s);
    static Json num(double x);
    static Json integer(long long x);
    static Json boolean(bool b);
    static Json null() { return Json{"null"}; }
};

// An object whose keys keep the order they were set in; setting a key again replaces its value.
class JsonObject {
public:
    JsonObject& set(const std::string& key, const Json& value);
    JsonObject& set(const std::string& key, const JsonObject& value) { return set(key, Json{value.text()}); }
    bool empty() const { return fields_.empty(); }
    std::string text() const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

Json jsonArray(const std::vector<Json>& items);

// The run's report: the commands fill it as they go.
struct Report {
    bool enabled = false;
    JsonObject top;                     // command, parameters, result, ...
    std::vector<Json> inputs, outputs;  // one object per file
    JsonObject extra;                   // command-specific sections
};
Report& report();
// Prints the report on standard output (stages, peak memory and the outcome added).
void printReport(int exitCode, const std::string& error);

}  // namespace torvcli
