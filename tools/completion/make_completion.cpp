// Makes the client's bash completion from its template: the words that the
// client's own tables hold (its options' rows and its request kinds) take
// the template's @NAME@ marks, so that the completion offers what the
// client takes and nothing else.
//   make_completion TEMPLATE OUTPUT
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "client/command_line.h"
#include "client/commands.h"

namespace {

void replace_all(std::string& text, const std::string& mark, const std::string& words)
{
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + words.size())) {
        text.replace(at, mark.size(), words);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: make_completion TEMPLATE OUTPUT\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1]);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (!in && !in.eof()) {
        std::fprintf(stderr, "make_completion: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string options;
    std::string valueOptions;
    for (const command_line::OptionText& option : command_line::option_texts()) {
        options += (options.empty() ? "--" : " --") + std::string(option.name);
        if (!option.argument.empty()) {
            valueOptions += (valueOptions.empty() ? "--" : " | --") + std::string(option.name);
            if (option.letter != 0) {
                valueOptions += std::string(" | -") + option.letter;
            }
        }
    }
    std::string words;
    std::string userWords;
    for (const commands::Kind& kind : commands::kKinds) {
        words += std::string(kind.word) + " ";
        if (commands::needs_user(kind)) {
            userWords += (userWords.empty() ? "" : " | ") + std::string(kind.word);
        }
    }
    words += "check";
    replace_all(text, "@OPTIONS@", options);
    replace_all(text, "@VALUE_OPTIONS@", valueOptions);
    replace_all(text, "@COMMANDS@", words);
    replace_all(text, "@USER_COMMANDS@", userWords);
    std::ofstream out(argv[2]);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_completion: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
