#ifndef TQSER_TOOL_TABLE_H
#define TQSER_TOOL_TABLE_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Module.h"

// What id and ports print: tables padded to their widest cell.
using Row = std::vector<std::string>;
void PrintTable(FILE* out, const Row& head, const std::vector<Row>& rows);

// Asks a fresh manager, so that every definition is judged alone and the
// note shown is the one this definition made.
bool Identify(kit::Module& module, const std::string& def, int type, int* id, std::string* note);

// Identifiers that several definitions share name one device in a manager.
void PrintShared(FILE* out, const std::multimap<int, std::string>& byId, const char* what);

#endif
