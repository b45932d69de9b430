#include "json_report.h"

#include <cmath>
#include <cstdio>

#include "stages.h"

namespace torvcli {

Json Json::str(const std::string& s) {
    std::string t = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': t += "\\\""; break;
            case '\\': t += "\\\\"; break;
            case '\n': t += "\\n"; break;
            case '\r': t += "\\r"; break;
            case '\t': t += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    t += buf;
                } else {
                    t += char(c);
                }
        }
    }
    return Json{t + "\""};
}

Json Json::num(double x) {
    if (!std::isfinite(x)) return null();
    char buf[40];
    snprintf(buf, sizeof buf, "%.10g", x);
    return Json{buf};
}

Json Json::integer(long long x) { return Json{std::to_string(x)}; }
Json Json::boolean(bool b) { return Json{b ? "true" : "false"}; }

JsonObject& JsonObject::set(const std::string& key, const Json& value) {
    for (auto& f : fields_)
        if (f.first == key) {
            f.second = value.text;
            return *this;
        }
    fields_.emplace_back(key, value.text);
    return *this;
}

std::string JsonObject::text() const {
    std::string t = "{";
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (i) t += ", ";
        t += Json::str(fields_[i].first).text + ": " + fields_[i].second;
    }
    return t + "}";
}

Json jsonArray(const std::vector<Json>& items) {
    std::string t = "[";
    for (size_t i = 0; i < items.size(); ++i) t += (i ? ", " : "") + items[i].text;
    return Json{t + "]"};
}

Report& report() {
    static Report r;
    return r;
}

void printReport(int exitCode, const std::string& error) {
    Report& r = report();
    if (!r.enabled) return;
    JsonObject o = r.top;
    o.set("ok", Json::boolean(exitCode == 0));
    o.set("exit_code", Json::integer(exitCode));
    if (!error.empty()) o.set("error", Json::str(error));
    o.set("inputs", jsonArray(r.inputs));
    o.set("outputs", jsonArray(r.outputs));
    o.set("stages", Json{stagesJson()});
    const long long peak = peakMemoryBytes();
    o.set("peak_memory_bytes", peak > 0 ? Json::integer(peak) : Json::null());
    if (!r.extra.empty()) o.set("details", r.extra);
    fflush(stdout);
    printf("%s\n", o.text().c_str());
    fflush(stdout);
}

}  // namespace torvcli
