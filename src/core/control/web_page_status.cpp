/*
 * Turns the web page's status into a JSON object and back again, so the state words and field
 * names that one direction writes must match those the other reads.
 */
#include <boost/json.hpp>

#include "control/answer_fields.h"
#include "control/json_fields.h"
#include "control/web_page_control.h"
#include "util/errors.h"

namespace vex {
namespace json = boost::json;

namespace {
const char* stateName(WebPageStatus::State state) {
    switch (state) {
    case WebPageStatus::State::running: return "running";
    case WebPageStatus::State::failed: return "failed";
    case WebPageStatus::State::off: break;
    }
    // Reached for off and for a value outside the enum; with no default label, compilers can warn
    // when a newly added state is not handled.
    return "off";
}
}  // namespace

json::object webPageStatusJson(const WebPageStatus& s) {
    using jsonfields::optionalText;
    return json::object{{"state", stateName(s.state)},         {"address", optionalText(s.address)},
                        {"url", optionalText(s.url)},          {"problem", optionalText(s.problem)},
                        {"password", s.password},              {"fingerprint", optionalText(s.fingerprint)}};
}

WebPageStatus webPageStatusFromJson(const AnswerFields& f) {
    WebPageStatus s;
    const std::string state = f.text("state");
    // The state starts as off, so "off" needs no assignment; an unknown word such as "starting"
    // throws before the remaining fields are read.
    if (state == "running") s.state = WebPageStatus::State::running;
    else if (state == "failed") s.state = WebPageStatus::State::failed;
    else if (state != "off") throw FormatError(translatable("%1: неизвестное состояние веб-страницы %2",
                                                            {f.where(), state}));
    s.address = f.optionalText("address");
    s.url = f.optionalText("url");
    s.problem = f.optionalText("problem");
    s.password = f.flag("password");
    s.fingerprint = f.optionalText("fingerprint");
    return s;
}

}  // namespace vex
