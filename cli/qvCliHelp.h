// The one description of portulan-ftp's commands, options, environment and
// exit codes, from which --help, the man page and the bash completion are
// made, so that the three never disagree.
#pragma once

#include <string>
#include <vector>

namespace qv::cli {

// One row: the left column ("-u, --user USER", "get URL...") and its text.
// An option's values, when they are a fixed set, are in Choices
// ("explicit implicit auto none"), for the completion.
struct HelpRow {
  std::string Left;
  std::string Text;
  std::string Choices{};
};

struct HelpSection {
  std::string Title;
  std::vector<HelpRow> Rows;
};

struct HelpDocument {
  std::string Summary;                   // the man page's NAME line
  std::vector<HelpRow> Commands;         // the synopsis, one command a row
  std::vector<std::string> Description;  // paragraphs
  std::vector<HelpSection> Options;
  std::vector<HelpRow> Environment;
  std::vector<HelpRow> Files;
  std::vector<HelpRow> ExitCodes;
  std::vector<std::string> Examples;
};

const HelpDocument& Help();

// --help: the left column in 29 columns, the text wrapped at 79.
std::string HelpText();
// portulan-ftp.1 (man(7) macros).
std::string ManPage(const std::string& AVersion);
// A bash completion script for commands, options and their values.
std::string BashCompletion();

// An option of the help and the value it takes ("" for a switch).
struct HelpOptionName {
  std::string Name;
  std::string Value;
  std::string Choices;
};
// Every option the help names, in its order.
std::vector<HelpOptionName> HelpOptionNames();
// The command words (list, get, ...).
std::vector<std::string> HelpCommandNames();

}  // namespace qv::cli
