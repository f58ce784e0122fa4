#include "serve/ServePlan.h"

#include <map>
#include <set>

#include "line/Devices.h"

namespace {

// The node or endpoint a line names, for telling two names of one apart.
std::string Named(const CheckedDef& def)
{
    if (ClassOfRequest(def.type) != DeviceClass::Serial)
        return def.def;
    return "/dev/" + def.def.substr(0, def.def.find(':'));
}

// The lines of `all` that `group` serves, with their devices from the
// module's manager; two lines that name one node (or endpoint) are refused.
bool TakeGroup(kit::Module& module, const std::vector<ServeEntry>& all, std::size_t group, Plan* plan,
               std::string* error)
{
    std::vector<std::set<ISerBase*>> used;
    std::map<std::string, const ServeEntry*> named;
    for (const ServeEntry& entry : all) {
        const CheckedDef& def = entry.plan.opt.def;
        // A node that is not there cannot say which device it is: its line
        // takes one when the node appears, in the first group.
        std::string resolved;
        std::string ignored;
        if (!def.path.empty() && !ResolveNodePath(def.path, def.settings, &resolved, &ignored)) {
            if (group == 0) {
                plan->entries.push_back(entry);
                plan->devices.push_back(nullptr);
            }
            continue;
        }
        const auto same = named.emplace(Named(def), &entry);
        if (!same.second) {
            *error = same.first->second->where + " and " + entry.where + ": both name " + Named(def);
            return false;
        }
        ISerBase* dev = module.Manager()->GetSer(def.def.c_str(), def.type);
        if (dev == nullptr) {
            *error = entry.where + ": the manager makes no device for '" + def.def + "' with type " + Hex32(def.type);
            return false;
        }
        std::size_t g = 0;
        while (g < used.size() && used[g].count(dev) != 0)
            ++g;
        if (g == used.size())
            used.emplace_back();
        used[g].insert(dev);
        if (g == group) {
            plan->entries.push_back(entry);
            plan->devices.push_back(dev);
        }
    }
    plan->groups = used.empty() ? 1 : used.size();
    return true;
}

}  // namespace

bool ReadPlan(kit::Module& module, const std::string& file, std::size_t group, Plan* plan, std::string* error)
{
    std::vector<ServeEntry> all;
    if (!ReadServeFile(file, &all, error) || !TakeGroup(module, all, group, plan, error))
        return false;
    plan->total = all.size();
    for (const ServeEntry& entry : all)
        plan->texts.push_back(entry.text);
    return true;
}
