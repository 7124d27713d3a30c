// corvane-client: the operator's console for the Corvane server. Shows a
// numbered menu, reads the operator's choices from standard input, sends the
// matching JSON request over a ZeroMQ REQ socket to the server on port 5559 of
// the loopback interface and prints the server's one reply to each.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "client/number_reader.h"
#include "client/preset_password.h"
#include "client/server_channel.h"
#include "requests/request_catalogue.h"

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "unknown"
#endif

namespace {

constexpr const char* kServerEndpoint = "tcp://127.0.0.1:5559";

constexpr std::string_view kConnecting = "Connecting to Corvane server...";
constexpr std::string_view kMenu =
    "Enter command number to execute:\n"
    "\tEnter 0 to create validation report. \n"
    "\tEnter 1 for add user. \t\t\t\n"
    "\tEnter 2 for delete.\n"
    "\tEnter 3 for login.\n"
    "\tEnter 4 for logout. \t\t\t\n"
    "\tEnter 5 for get current user.\n"
    "\tEnter 6 for list all users.\n"
    "\tEnter 7 to exit";
constexpr std::string_view kAddPrompt =
    "Enter user number to add as:\n 1 for user1\n 2 for user2\n 3 for user3 \n 4 for user4";
constexpr std::string_view kDeletePrompt =
    "Enter user number to delete as:\n 1 for user1\n 2 for user2\n 3 for user3 \n 4 for user4";
constexpr std::string_view kLoginPrompt =
    "Enter user number to login as:\n 1 for user1\n 2 for user2\n 3 for user3 \n 4 for user4";
constexpr std::string_view kNumberExpected = "Please enter a number.";

constexpr const char* kUsage =
    "Usage: corvane-client [--help | --version]\n"
    "\n"
    "Interactive console for the Corvane server on tcp://127.0.0.1:5559.\n"
    "Reads menu numbers from standard input (typed or piped), sends the chosen\n"
    "request and prints the server's reply; 7 or the end of input exits.\n"
    "\n"
    "The preset password of the add and login requests is taken from the\n"
    "environment variable CORVANE_PASSWORD; when it is unset or empty, the\n"
    "client asks for it on the terminal.\n"
    "\n"
    "Exit status: 0 on menu choice 7 or end of input at the menu; 1 when the\n"
    "input ends at a user prompt or messaging fails; 2 for a bad argument or\n"
    "when no password can be had.\n";

// The exit row sends nothing; rows with a user prompt take their request from
// a per-user table, the others send their one fixed request.
struct MenuRow {
    bool exits;
    std::string_view sendingText;
    std::string_view userPrompt;
    std::string_view request;
    const request_catalogue::UserTable* userRequests;
};

using Menu = std::array<MenuRow, 8>;

Menu make_menu(const request_catalogue::UserRequests& users)
{
    namespace rc = request_catalogue;
    return {{
        {false, "Sending CREATE_REPORT command ", {}, rc::CREATE_V_REPORT, nullptr},
        {false, "Sending ADD_USER command ", kAddPrompt, {}, &users.ADD_USER},
        {false, "Sending DELETE_USER command ", kDeletePrompt, {}, &users.DELETE_USER},
        {false, "Sending LOGIN_USER command ", kLoginPrompt, {}, &users.LOGIN_USER},
        {false, "Sending LOG_OUT_USER command ", {}, rc::LOG_OUT_USER, nullptr},
        {false, "Sending GET_GURRENT_USER command ", {}, rc::GET_GURRENT_USER, nullptr},
        {false, "Sending LIST_USERS command ", {}, rc::LIST_USERS, nullptr},
        {true, {}, {}, {}, nullptr},
    }};
}

// Every number outside the menu, negative ones included, lists the users.
constexpr std::size_t kFallbackRow = 6;

void write_line(std::FILE* out, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
}

int run_menu(std::FILE* in, std::FILE* out, server_channel::Channel& channel, const Menu& menu)
{
    using number_reader::ReadResult;
    std::int32_t numberValue = 0;
    std::int32_t userNumber = 0;
    for (;;) {
        write_line(out, kMenu);
        const ReadResult menuRead = number_reader::read_number(in, numberValue);
        if (menuRead == ReadResult::kEndOfInput) {
            return 0;
        }
        if (menuRead == ReadResult::kNotANumber) {
            write_line(out, kNumberExpected);
            continue;
        }
        server_channel::clear(channel);

        const auto choice = static_cast<std::uint32_t>(numberValue);
        const MenuRow& row = menu[choice < menu.size() ? choice : kFallbackRow];
        if (row.exits) {
            return 0;
        }
        std::string_view request = row.request;
        if (row.userRequests != nullptr) {
            write_line(out, row.userPrompt);
            const ReadResult userRead = number_reader::read_number(in, userNumber);
            if (userRead == ReadResult::kEndOfInput) {
                std::fputs("corvane-client: input ended at the user number prompt; nothing sent\n",
                           stderr);
                return 1;
            }
            if (userRead == ReadResult::kNotANumber) {
                write_line(out, kNumberExpected);
                continue;
            }
            if (userNumber < 1 || userNumber > request_catalogue::kPresetUserCount) {
                userNumber = 1;
            }
            request = (*row.userRequests)[static_cast<std::size_t>(userNumber - 1)];
        }
        write_line(out, row.sendingText);
        server_channel::send(channel, request);
        server_channel::receive_and_print(channel, out);
    }
}

// Output that could not be written must not end in a status that says all went well.
int flush_stdout(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "corvane-client: writing standard output failed: %s\n",
                     std::strerror(errno));
        return status == 0 ? 1 : status;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        const std::string_view arg = argv[1];
        if (argc == 2 && arg == "--help") {
            std::fputs(kUsage, stdout);
            return flush_stdout(0);
        }
        if (argc == 2 && arg == "--version") {
            std::puts("corvane-client " CORVANE_VERSION);
            return flush_stdout(0);
        }
        std::fputs(kUsage, stderr);
        return 2;
    }

    const request_catalogue::UserRequests users =
        request_catalogue::form_user_requests(preset_password::obtain());
    const Menu menu = make_menu(users);

    write_line(stdout, kConnecting);
    static server_channel::Channel channel;
    server_channel::open(channel, kServerEndpoint);
    return flush_stdout(run_menu(stdin, stdout, channel, menu));
}
