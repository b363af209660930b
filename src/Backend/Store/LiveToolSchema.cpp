/*
 * Turns a compact table of tools and arguments into the JSON parameter schemas of the live
 * session's function tools. The name set is derived from the same list, so what is offered to the
 * model and what is accepted from it cannot drift apart. Both are function-local statics: the
 * first call builds them, C++ guarantees a single initialisation across threads, and later calls
 * return the same objects.
 */
#include "Backend/Store/LiveToolSchema.h"

#include <cassert>

namespace {

using Object = JSONValue::Object;

// The table rows fill this aggregate by position, so reordering the fields would change the
// meaning of each row. An empty enumValues leaves out the "enum" key.
struct Property {
    std::string name;
    std::string type;  // "string", "boolean" or "integer"
    std::vector<std::string> enumValues;
    std::string description;  // empty: no "description" key
};

// The row {"decision", "string", {"approve", "reject"}, {}} becomes {"type": "string", "enum":
// ["approve", "reject"]}, with no description key.
JSONValue propertySchema(const Property &property)
{
    Object schema{{"type", JSONValue(property.type)}};
    if (!property.enumValues.empty()) {
        JSONValue::Array values;
        for (const std::string &value : property.enumValues)
            values.emplace_back(value);
        schema.emplace("enum", JSONValue(std::move(values)));
    }
    if (!property.description.empty())
        schema.emplace("description", JSONValue(property.description));
    return JSONValue(std::move(schema));
}

// Each name in required must also be listed in properties; nothing here checks that.
LiveFunctionTool tool(std::string name, std::string description, std::vector<Property> properties,
                      std::vector<std::string> required = {})
{
    Object propertyObjects;
    for (const Property &property : properties) {
        // The emplace stays outside the assert because it must also run in builds with NDEBUG,
        // where the flag is unused. There a repeated name would silently keep its first schema.
        [[maybe_unused]] const bool added = propertyObjects.emplace(property.name, propertySchema(property)).second;
        assert(added && "a tool's argument is listed twice");
    }
    // "properties" is present even for a tool without arguments, while "required" is left out when
    // empty: codex_interrupt gets {"type": "object", "properties": {}}.
    Object parameters{{"type", JSONValue("object")}, {"properties", JSONValue(std::move(propertyObjects))}};
    if (!required.empty()) {
        JSONValue::Array names;
        for (const std::string &key : required)
            names.emplace_back(key);
        parameters.emplace("required", JSONValue(std::move(names)));
    }
    return LiveFunctionTool{std::move(name), std::move(description), JSONValue(std::move(parameters))};
}

// A row added here also passes the name check in LiveToolCalls, so the tool service must be able
// to run it. The names codex_set_permission and codex_set_model are compared literally there to
// trigger the panel refresh; rename them in both places. Rows without a last list, such as
// codex_get_history, have only optional arguments.
std::vector<LiveFunctionTool> buildTools()
{
    return {
        tool("codex_list_session", "List Codex session folders and up to five recent sessions in each folder.", {}),
        tool("codex_new_session", "Create a new Codex App session in a local folder and send the initial message.",
             {{"path", "string", {}, "Local folder path where Codex should work. Created if missing."},
              {"message", "string", {}, "Initial task to send to Codex."}},
             {"path", "message"}),
        tool("codex_open_session", "Open an existing Codex App session and return its latest history items.",
             {{"session_id", "string", {}, "Codex session id to open."}}, {"session_id"}),
        tool("codex_send_message",
             "Send a message to the current Codex session. If Codex is running, the message is steering unless "
             "abort is true.",
             {{"message", "string", {}, {}}, {"abort", "boolean", {}, {}}}, {"message"}),
        tool("codex_interrupt", "Interrupt the currently running Codex turn.", {}),
        tool("codex_get_history", "Read current Codex session details and unified item history.",
             {{"last", "integer", {}, {}}, {"offset", "integer", {}, {}}}),
        tool("codex_respond_approval", "Approve or reject the current Codex approval request.",
             {{"decision", "string", {"approve", "reject"}, {}}, {"approval_id", "string", {}, {}}}, {"decision"}),
        tool("codex_set_permission",
             "Set the Codex permission profile for new Codex turns. The setting is used by the next "
             "codex_send_message that starts a new turn, then becomes the default permission.",
             {{"permission", "string", {"default", "auto_review", "full_access"}, {}}}, {"permission"}),
        tool("codex_set_model",
             "List available Codex model options or set the default model, reasoning effort, and fast mode for "
             "future new Codex turns.",
             {{"list", "boolean", {}, "If true, return available models, reasoning efforts, and fast mode options."},
              {"include_hidden", "boolean", {}, "When listing, include hidden models."},
              {"model", "string", {}, "Model id to use for future new Codex turns, such as gpt-5.5 or gpt-5.3-codex."},
              {"reasoning",
               "string",
               {"low", "medium", "high", "xhigh"},
               "Reasoning effort for future new Codex turns."},
              {"fast_mode", "boolean", {}, "If true, use Codex Fast mode. If false, clear fast mode."},
              {"clear", "boolean", {}, "Reset model, reasoning, and fast mode to the Torvane defaults."}}),
    };
}

}  // namespace

namespace LiveToolSchema {

const std::vector<LiveFunctionTool> &liveTools()
{
    static const std::vector<LiveFunctionTool> tools = buildTools();
    return tools;
}

// The transparent comparator std::less<> allows lookups by string_view or literal without building
// a std::string. Taking the names from liveTools() builds that list first if nobody has asked for
// it yet.
const std::set<std::string, std::less<>> &liveToolNames()
{
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> out;
        for (const LiveFunctionTool &tool : liveTools())
            out.insert(tool.name);
        return out;
    }();
    return names;
}

}  // namespace LiveToolSchema
