/*
 * Turns what a command gathered about devices into text: aligned tables and a list of definitions
 * that share an identifier. Identify supplies the data by asking the module's manager for a
 * device, copying its type and note, and then freeing the manager. The two printing functions keep
 * no state and write to the stream they are given.
 */
#include "commands/Table.h"

#include <algorithm>
#include <iterator>

#include "ISerBase.h"
#include "line/Devices.h"

// Rows need as many cells as the head, since cells are indexed by the head's columns without a
// check. Widths count bytes.
void PrintTable(FILE* out, const Row& head, const std::vector<Row>& rows)
{
    std::vector<std::size_t> width(head.size());
    for (std::size_t c = 0; c < head.size(); ++c) {
        width[c] = head[c].size();
        for (const Row& row : rows)
            width[c] = std::max(width[c], row[c].size());
    }
    // The last cell is left unpadded, so lines carry no trailing blanks. In a column of width 5,
    // "cat" is followed by two blanks of padding and two of separation.
    auto line = [&](const Row& cells) {
        for (std::size_t c = 0; c + 1 < cells.size(); ++c)
            std::fprintf(out, "%-*s  ", static_cast<int>(width[c]), cells[c].c_str());
        std::fprintf(out, "%s\n", cells.back().c_str());
    };
    line(head);
    for (const Row& row : rows)
        line(row);
}

bool Identify(kit::Module& module, const std::string& def, int type, int* id, std::string* note)
{
    // The type and note are copied out before FreeManager, after which dev is merely compared with
    // null. Without a device, id and note stay as the caller set them.
    ISerBase* dev = module.Manager()->GetSer(def.c_str(), type);
    if (dev != nullptr) {
        *id = dev->GetType();
        *note = dev->GetNote();
    }
    module.FreeManager();
    return dev != nullptr;
}

void PrintShared(FILE* out, const std::multimap<int, std::string>& byId, const char* what)
{
    // Walks group by group, not entry by entry: with identifiers 7, 7 and 9 the first step prints
    // the pair and jumps to 9, which stands alone and is skipped.
    for (auto it = byId.begin(); it != byId.end();) {
        auto range = byId.equal_range(it->first);
        if (std::distance(range.first, range.second) > 1) {
            std::string names;
            for (auto n = range.first; n != range.second; ++n)
                names += (names.empty() ? "" : ", ") + n->second;
            std::fprintf(out, "same identifier %s: %s (one manager hands out one device for these %s)\n",
                         Hex32(it->first).c_str(), names.c_str(), what);
        }
        it = range.second;
    }
}
