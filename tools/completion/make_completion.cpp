// Makes the client's bash completion from its template: the words that the
// client's own tables hold (its options' rows, by what their values get,
// its request kinds and its preset users) take the template's @NAME@
// marks, so that the completion offers what the client takes and nothing
// else. The tests read the same
// tables through it, one row a line, to hold the completion and the manual
// page to them.
//   make_completion TEMPLATE OUTPUT
//   make_completion --rows options|commands|variables|users
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "client/command_line.h"
#include "client/commands.h"
#include "requests/request_catalogue.h"

namespace {

// Every command word: the request kinds, then check, which sends none.
std::vector<std::string> command_words()
{
    std::vector<std::string> words;
    words.reserve(commands::kKinds.size() + 1);
    for (const commands::Kind& kind : commands::kKinds) {
        words.emplace_back(kind.word);
    }
    words.emplace_back("check");
    return words;
}

std::vector<std::string> user_words()
{
    std::vector<std::string> words;
    words.reserve(request_catalogue::kPresetUserCount);
    for (int number = 1; number <= request_catalogue::kPresetUserCount; ++number) {
        words.push_back("user" + std::to_string(number));
    }
    return words;
}

std::string or_dash(std::string_view text)
{
    return text.empty() ? "-" : std::string(text);
}

// The word for what the completion offers for a value.
const char* value_word(command_line::ValueWords words)
{
    switch (words) {
    case command_line::ValueWords::kEndpoint: return "endpoint";
    case command_line::ValueWords::kSecretKeyFile: return "secret-key-file";
    case command_line::ValueWords::kPublicKeyFile: return "public-key-file";
    case command_line::ValueWords::kAnyFile: return "file";
    case command_line::ValueWords::kNone: break;
    }
    return "-";
}

// The rows of one table, their fields apart by a space, "-" for one that is
// empty: an option as "--NAME -L ARGUMENT VARIABLE VALUE_WORDS", a command
// as "WORD USER" (its argument), a variable as "NAME --OPTION", a user as
// its word.
int print_rows(const std::string& table)
{
    if (table == "options") {
        for (const command_line::OptionText& option : command_line::option_texts()) {
            std::cout << "--" << option.name << ' '
                      << (option.letter != 0 ? std::string("-") + option.letter : "-") << ' '
                      << or_dash(option.argument) << ' ' << or_dash(option.variable) << ' '
                      << value_word(option.valueWords) << '\n';
        }
    } else if (table == "commands") {
        for (const std::string& word : command_words()) {
            const auto kind = commands::find_kind(word);
            const bool user = kind && commands::needs_user(commands::kKinds.at(*kind));
            std::cout << word << ' ' << (user ? "USER" : "-") << '\n';
        }
    } else if (table == "variables") {
        for (const command_line::VariableText& variable : command_line::variable_texts()) {
            std::cout << variable.name << ' '
                      << (variable.option.empty() ? "-" : "--" + std::string(variable.option))
                      << '\n';
        }
    } else if (table == "users") {
        for (const std::string& word : user_words()) {
            std::cout << word << '\n';
        }
    } else {
        std::fprintf(stderr, "make_completion: no table '%s'\n", table.c_str());
        return 2;
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}

void replace_all(std::string& text, const std::string& mark, const std::string& words)
{
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + words.size())) {
        text.replace(at, mark.size(), words);
    }
}

std::string joined(const std::vector<std::string>& words, const char* between)
{
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : between) + word;
    }
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--rows") == 0) {
        return print_rows(argv[2]);
    }
    if (argc != 3) {
        std::fputs(
            "usage: make_completion TEMPLATE OUTPUT\n"
            "       make_completion --rows options|commands|variables|users\n",
            stderr);
        return 2;
    }
    std::ifstream in(argv[1]);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (!in && !in.eof()) {
        std::fprintf(stderr, "make_completion: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<std::string> options;
    std::vector<std::string> valueOptions;
    // The forms of the options whose values get the same words, by kind.
    using command_line::ValueWords;
    std::map<ValueWords, std::vector<std::string>> byValue;
    for (const command_line::OptionText& option : command_line::option_texts()) {
        options.push_back("--" + std::string(option.name));
        if (!option.argument.empty()) {
            std::vector<std::string> forms = {"--" + std::string(option.name)};
            if (option.letter != 0) {
                forms.push_back(std::string("-") + option.letter);
            }
            valueOptions.insert(valueOptions.end(), forms.begin(), forms.end());
            auto& same = byValue[option.valueWords];
            same.insert(same.end(), forms.begin(), forms.end());
        }
    }
    // Each kind has its case in the template, which an empty pattern would
    // make no bash at all.
    const std::pair<const char*, ValueWords> kValueMarks[] = {
        {"@ENDPOINT_OPTIONS@", ValueWords::kEndpoint},
        {"@SECRET_KEY_FILE_OPTIONS@", ValueWords::kSecretKeyFile},
        {"@PUBLIC_KEY_FILE_OPTIONS@", ValueWords::kPublicKeyFile},
        {"@FILE_OPTIONS@", ValueWords::kAnyFile},
    };
    for (const auto& [mark, kind] : kValueMarks) {
        if (byValue[kind].empty()) {
            std::fprintf(stderr, "make_completion: no option's value is of the kind of %s\n", mark);
            return 1;
        }
        replace_all(text, mark, joined(byValue[kind], " | "));
    }
    std::vector<std::string> userCommands;
    for (const commands::Kind& kind : commands::kKinds) {
        if (commands::needs_user(kind)) {
            userCommands.emplace_back(kind.word);
        }
    }
    replace_all(text, "@OPTIONS@", joined(options, " "));
    replace_all(text, "@VALUE_OPTIONS@", joined(valueOptions, " | "));
    replace_all(text, "@COMMANDS@", joined(command_words(), " "));
    replace_all(text, "@USER_COMMANDS@", joined(userCommands, " | "));
    replace_all(text, "@USERS@", joined(user_words(), " "));
    std::ofstream out(argv[2]);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_completion: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
