#pragma once
// The node's operations as one table of named commands, shared by every
// front end that drives a running node by name: the headless console, the
// control socket and, through the socket, the client commands. Each command
// is implemented here once and answers with a JSON value; front ends only
// render that value.
//
// Threading: construct, call and destroy on the node loop only.
//
// Failures, one contract for every command:
//  - A command refused in the ordinary course (unknown command, wrong
//    arguments, an unknown request or device id, pair while the server is
//    stopped) throws CommandRefused, whose sentence is shown as it is, in
//    the language of whoever reads it. stop and start on a server already
//    in that state are not refusals: their result says nothing changed.
//  - A failure of the node (ArgumentError for a bad PIN, StateError, a failed
//    preferences write, ...) propagates unchanged; front ends show its text
//    form (errorText), the message in the asker's language.
//  - Texts in results (a failure's words in "status") are in the language
//    run was given: the asker's.
// Result shapes are listed in the .cpp next to each command.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

#include "util/async.h"
#include "util/translation.h"

namespace vex {

class StorageService;
class WebPageControl;

// A refusal with the sentence to show; its text form is the sentence itself
// (what(): the Russian).
class CommandRefused : public std::runtime_error {
public:
    explicit CommandRefused(Text sentence) : std::runtime_error(sentence.russian()), sentence(std::move(sentence)) {}
    Text sentence;
};

class NodeCommands {
public:
    // Called by "shutdown": stops the node as "quit" does and completes once
    // the database is closed (and encrypted). Without it, "shutdown" is refused.
    using ShutdownHook = std::function<Task<void>()>;

    // service must outlive the table.
    explicit NodeCommands(StorageService& service, ShutdownHook shutdown = {});

    // Runs one command. See the contract above. Commands run one at a time,
    // in the order they came, whichever front end sent them: two clients
    // stopping the server at once must not start it again.
    // Texts in the result and in failures are for a reader of that language.
    Task<boost::json::value> run(const std::string& name, const std::vector<std::string>& args,
                                 Language language = currentLanguage());

    // The usage line ("approve ID") when the arguments do not fit the command,
    // "" when they do; nullopt when there is no such command. Pure: the client
    // checks its command line with it before it connects.
    static std::optional<std::string> usageProblem(const std::string& name, const std::vector<std::string>& args);

    // The commands a client may send, in help order ("watch" included, which
    // the control socket handles itself).
    static const std::vector<std::string>& names();

    // The status result (also the body of "start"'s answer), its texts in
    // the language of the command under way (or the node's own).
    boost::json::value status() const;

    // The web page's listener for "status" and "web"; page must outlive the
    // table, or be detached with nullptr first.
    void attachWebPage(WebPageControl* page) { _webPage = page; }

private:
    boost::json::value _pair();
    boost::json::value _requests() const;
    boost::json::value _decide(const std::string& requestId, bool approve);
    boost::json::value _peers() const;
    Task<boost::json::value> _revoke(const std::string& userUuid, bool wipe);
    Task<boost::json::value> _pin(const std::string& value);
    Task<boost::json::value> _openPairing(bool on);
    Task<boost::json::value> _port(const std::string& value);
    Task<boost::json::value> _localOnly(bool on);
    boost::json::value _view() const;
    boost::json::value _audit() const;
    boost::json::value _blobs() const;
    Task<boost::json::value> _stop();
    Task<boost::json::value> _start();

    boost::json::value _forgetExpiredCode();
    Task<boost::json::value> _shutdownNode();
    // CommandRefused for a node without a web page.
    WebPageControl& _requireWebPage() const;
    Task<boost::json::value> _webPassword(const std::vector<std::string>& args);

    using Args = std::vector<std::string>;
    struct Row {
        const char* name;
        const char* usage;                      // shown when the arguments do not fit
        bool (*fits)(const Args& args);
        Task<boost::json::value> (*run)(NodeCommands& commands, const Args& args);  // nullptr: "watch"
    };
    static const Row _rows[];
    static const Row* _find(const std::string& name);
    Task<boost::json::value> _dispatch(const std::string& name, const Args& args);

    StorageService& _service;
    ShutdownHook _shutdown;
    WebPageControl* _webPage = nullptr;
    // Whose turn it is; shared with the commands under way, which may outlive the table at exit.
    struct Turns {
        bool running = false;                                  // a command is under way
        std::deque<std::shared_ptr<asio::steady_timer>> queue;  // the ones waiting for it, first in front
    };
    std::shared_ptr<Turns> _turns = std::make_shared<Turns>();
    // The language of the command under way: commands run one at a time, so
    // it is the asker's for the whole of its turn.
    Language _language = currentLanguage();
};

}  // namespace vex
