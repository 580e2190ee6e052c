// The tools refuse a command line they cannot run with: a clear message on
// stderr, exit status 2, nothing on stdout, before any network activity (so
// these run without namespaces or daemons).

#include "e2e_program.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::e2e {
namespace {

// Each row runs one real program with bad arguments, waits for it to exit, then looks through its
// collected output for the exact reason and a usage line. The rows share no state, so a new case
// is one more entry in the table. Helpers from e2e_program.hpp start the process and match its
// lines.
TEST(ToolOptions, BadCommandLinesAreRefusedWithTheReason) {
    struct Row {
        const char* program;
        std::vector<std::string> args;
        // The whole line expected on stderr, program name included, so rewording a tool's message
        // means changing its row here too.
        std::string message;
    };
    // One byte over the 63-byte limit. The parentheses matter: with braces, 64 would become a
    // character and the string would be just "@n".
    const std::string tooLong(64, 'n');
    // Some literals are split because a hex escape takes every hex digit after it: "\x9b31m" in
    // one piece would read 9b31 as a single value, and the a of "any" would join \xff. In the
    // expected text, the two bytes c2 9b appear as the visible characters \x9b, while the invalid
    // byte ff appears as the replacement character ef bf bd.
    const std::vector<Row> rows = {
        {ORVANE_LINK_BIN, {"--path", "cable"}, "orvane-link: --path: \"cable\" is not auto, usb or wifi"},
        {ORVANE_LINK_BIN, {"--path"}, "orvane-link: --path needs a value"},
        {ORVANE_LINK_BIN, {"--only", ""}, "orvane-link: --only needs a phone's name"},
        {ORVANE_LINK_BIN, {"--verbose"}, "orvane-link: unknown option --verbose"},
        {ORVANE_LINK_BIN, {"wifi"}, "orvane-link: unexpected argument \"wifi\""},
        {ORVANE_LINK_BIN, {"--classify", "usbA"}, "orvane-link: --classify: \"usbA\" is not <interface>=<type>"},
        {ORVANE_LINK_BIN,
         {"--classify", "usbA=ethernet"},
         "orvane-link: --classify: unknown interface type \"ethernet\" "
         "(wiredEthernet, wifi, loopback, cellular, other)"},
        {ORVANE_LINK_BIN, {"--classify", "usbA=wifi,usbA=wiredEthernet"},
         "orvane-link: --classify: interface \"usbA\" is named twice"},
        {ORVANE_LINK_BIN, {"--classify", "usbA=wifi,"}, "orvane-link: --classify: \"\" is not <interface>=<type>"},
        {ORVANE_LINK_BIN, {"--send-stream-config", "1280x720"},
         "orvane-link: --send-stream-config: \"1280x720\" is not WxH@FPS with numbers above zero (1280x720@30, say)"},
        {ORVANE_LINK_BIN, {"--send-stream-config", "0x720@30"},
         "orvane-link: --send-stream-config: \"0x720@30\" is not WxH@FPS with numbers above zero (1280x720@30, say)"},
        {ORVANE_LINK_BIN, {"--send-stream-config", "1280x720@9999999999"},
         "orvane-link: --send-stream-config: \"1280x720@9999999999\" is not WxH@FPS with numbers above zero "
         "(1280x720@30, say)"},
        {ORVANE_PHONE_BIN, {"--name", ""}, "orvane-phone: --name needs a name"},
        {ORVANE_PHONE_BIN, {"--name", tooLong}, "orvane-phone: --name: at most 63 bytes, DNS-SD's limit"},
        {ORVANE_PHONE_BIN, {"--name", "\xff\xfe"}, "orvane-phone: --name: not UTF-8 text"},
        {ORVANE_PHONE_BIN,
         {"--accept", "1234-5678"},
         "orvane-phone: --accept: \"1234-5678\" is neither any nor a fingerprint XXXX-XXXX-XXXX-XXXX"},
        {ORVANE_PHONE_BIN,
         {"--accept", "GGGG-0000-0000-0000"},
         "orvane-phone: --accept: \"GGGG-0000-0000-0000\" is neither any nor a fingerprint XXXX-XXXX-XXXX-XXXX"},
        // What the terminal would obey is shown, not sent.
        {ORVANE_PHONE_BIN,
         {"--accept", "\x1b]0;owned\x07"},
         "orvane-phone: --accept: \"\\x1b]0;owned\\x07\" is neither any nor a fingerprint XXXX-XXXX-XXXX-XXXX"},
        {ORVANE_PHONE_BIN,
         {"--accept", "\xc2\x9b" "31m"},
         "orvane-phone: --accept: \"\\x9b31m\" is neither any nor a fingerprint XXXX-XXXX-XXXX-XXXX"},
        {ORVANE_PHONE_BIN,
         {"--accept", "\xff" "any"},
         "orvane-phone: --accept: \"\xef\xbf\xbd" "any\" is neither any nor a fingerprint XXXX-XXXX-XXXX-XXXX"},
        {ORVANE_PHONE_BIN, {"--trust-store", ""}, "orvane-phone: --trust-store needs a file"},
        {ORVANE_LINK_BIN, {"--trust-store", ""}, "orvane-link: --trust-store needs a file"},
        {ORVANE_PHONE_BIN, {"--classify", "wlB=wlan"},
         "orvane-phone: --classify: unknown interface type \"wlan\" (wiredEthernet, wifi, loopback, cellular, other)"},
    };
    for (const auto& row : rows) {
        // The program path comes first as argv[0]; the row's arguments follow, and an empty string
        // stays an argument of its own.
        std::vector<std::string> argv = {row.program};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        Program program({row.program, argv, "", ""});
        SCOPED_TRACE(row.message);
        // A wrong status ends the whole test at this row, while the EXPECT checks below let later
        // rows run.
        ASSERT_EQ(program.wait(10s), 2);
        EXPECT_TRUE(program.next(Program::Channel::err, lineIs(row.message), 5s)) << program.transcript();
        EXPECT_TRUE(program.next(Program::Channel::err, lineStartsWith("usage: "), 5s));
        // The predicate matches nothing, so this reads on until stdout ends or five seconds pass.
        // Without it, the emptiness check could pass merely because output had not been read yet.
        program.next(Program::Channel::out, [](const std::string&) { return false; }, 5s);  // to its end
        EXPECT_TRUE(program.lines(Program::Channel::out).empty());
    }
}

// Asking for help is a success, so the status is 0 here, not 2.
TEST(ToolOptions, HelpPrintsTheUsage) {
    for (const char* program : {ORVANE_LINK_BIN, ORVANE_PHONE_BIN}) {
        Program help({program, {program, "--help"}, "", ""});
        ASSERT_EQ(help.wait(10s), 0);
        // The prefix stops at "orvane-" so that it fits both programs.
        EXPECT_TRUE(help.nextLine(lineStartsWith("usage: orvane-"), 5s)) << help.transcript();
    }
}

}  // namespace
}  // namespace orvane::e2e
