#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/AgentErrors.h"
#include "agent/AgentEvents.h"
#include "agent/AgentExceptions.h"
#include "agent/AgentListener.h"
#include "agent/AgentManager.h"
#include "agent/HashedKey.h"
#include "agent/InstallContext.h"
#include "agent/ListenerRegistry.h"
#include "agent/Scoped.h"

namespace Agent {
namespace {

TEST(HashedKey, IsTheCaseFoldedFnvHashAndKeepsTheText) {
    struct Case {
        const char* text;
        uint64_t hash;
    };
    for (const Case& c : {Case{"", 0xcbf29ce484222325ull},
                          {"a", 0xaf63fc4c860222ecull},  // FNV-1a 64 of "A"
                          {"A", 0xaf63fc4c860222ecull},
                          {"velmora", 0x7fab161c9a8999f5ull},
                          {"VelMora", 0x7fab161c9a8999f5ull},
                          {"quillmar_update_agent", 0x92dffa8ed768d054ull}}) {
        const HashedKey key(c.text);
        EXPECT_EQ(key.Hash(), c.hash) << c.text;
        EXPECT_EQ(key.Text(), c.text);
        EXPECT_EQ(key.Extra(), 0);
    }
    // Only ASCII letters fold: bytes of other letters are keys of their own.
    EXPECT_NE(HashedKey("velmor\xc3\xa4"), HashedKey("VELMOR\xc3\x84"));
}

TEST(HashedKey, OrdersBySignedHashAndNeverLooksAtTheText) {
    // 0x92df... is negative as a signed number, 0x7fab... positive: unsigned order would swap
    // them, and text order would put "quillmar..." first for another reason, so check the
    // empty text too (0xcbf2..., negative but above 0x92df...).
    const HashedKey agent("quillmar_update_agent"), empty(""), game("velmora");
    EXPECT_LT(agent, empty);
    EXPECT_LT(empty, game);
    EXPECT_LT(agent, game);

    // A map keyed by uid treats case variants as one game and keeps the first text.
    std::map<HashedKey, int> games;
    games.emplace(HashedKey("Velmora"), 1);
    EXPECT_FALSE(games.emplace(HashedKey("VELMORA"), 2).second);
    ASSERT_EQ(games.size(), 1u);
    EXPECT_EQ(games.begin()->first.Text(), "Velmora");
    EXPECT_EQ(games.at(HashedKey("velmora")), 1);
}

// Counts itself and tells when it is gone; may hold the next node.
class Node : public Quillmar::Lock::RefCounted {
public:
    explicit Node(std::vector<std::string>* gone, std::string name)
        : gone_(gone), name_(std::move(name)) {}
    ~Node() override { gone_->push_back(name_); }
    Scoped<Node> next;

private:
    std::vector<std::string>* gone_;
    std::string name_;
};

class Leaf : public Node {
public:
    using Node::Node;
};

TEST(Scoped, CountsHoldersAndFreesWithTheLast) {
    std::vector<std::string> gone;
    {
        Scoped<Node> first(new Node(&gone, "a"));
        EXPECT_EQ(first->ReferenceCount(), 1);
        {
            Scoped<Node> copy = first;
            Scoped<Node> assigned;
            assigned = copy;
            EXPECT_EQ(first->ReferenceCount(), 3);
            Scoped<Node> moved = std::move(copy);
            EXPECT_FALSE(copy);
            EXPECT_EQ(first->ReferenceCount(), 3);
        }
        EXPECT_EQ(first->ReferenceCount(), 1);
        EXPECT_TRUE(gone.empty());
    }
    EXPECT_EQ(gone, std::vector<std::string>{"a"});

    // Null is legal throughout.
    Scoped<Node> none;
    Scoped<Node> other = none;
    other = nullptr;
    other.Reset();
    EXPECT_FALSE(other);
    EXPECT_TRUE(other == nullptr);
}

TEST(Scoped, TakesTheNewReferenceBeforeReleasingTheOld) {
    std::vector<std::string> gone;
    Scoped<Node> holder(new Node(&gone, "a"));

    // Assigned to itself, by copy and by move, the only holder keeps its object.
    Scoped<Node>& same = holder;
    holder = same;
    holder = std::move(same);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->ReferenceCount(), 1);
    EXPECT_TRUE(gone.empty());

    // Walking a list with one holder: the next node is held only by the node being released,
    // so it must be referenced first or it goes with its parent.
    holder->next = new Node(&gone, "b");
    holder->next->next = new Leaf(&gone, "c");
    holder = holder->next;
    EXPECT_EQ(gone, std::vector<std::string>{"a"});
    ASSERT_TRUE(holder);
    holder.Reset(holder->next.Get());
    EXPECT_EQ(gone, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->ReferenceCount(), 1);

    // Comparing with an object nobody holds yet leaves it alone.
    Node* loose = new Node(&gone, "e");
    EXPECT_FALSE(holder == loose);
    EXPECT_EQ(loose->ReferenceCount(), 0);
    Scoped<Node> taken(loose);

    // A holder of the base takes a holder of the derived class.
    Scoped<Leaf> leaf(new Leaf(&gone, "d"));
    Scoped<Node> base = leaf;
    EXPECT_EQ(leaf->ReferenceCount(), 2);
    holder = nullptr;
    EXPECT_EQ(gone, (std::vector<std::string>{"a", "b", "c"}));
    taken = nullptr;
    EXPECT_EQ(gone, (std::vector<std::string>{"a", "b", "c", "e"}));
}

class RecordingListener : public AgentListener {
public:
    RecordingListener(std::vector<std::string>* heard, std::string name)
        : heard_(heard), name_(std::move(name)) {}
    void OnGameEvent(const std::string& uid) override { heard_->push_back(name_ + ":" + uid); }

private:
    std::vector<std::string>* heard_;
    std::string name_;
};

class Registry : public ListenerRegistry<AgentListener> {
public:
    void OnListenerAdded(AgentListener* listener) override {
        // The hook runs once the listener is in the list.
        addedAndListed.push_back(!Listeners().empty() && Listeners().back() == listener);
    }
    std::vector<bool> addedAndListed;
};

TEST(ListenerRegistry, NotifiesInOrderOfAddingAndListenersMayOverrideNothing) {
    std::vector<std::string> heard;
    RecordingListener first(&heard, "first"), second(&heard, "second");
    AgentListener silent;  // every slot has a body that does nothing
    Registry registry;
    registry.AddListener(&first);
    registry.AddListener(&silent);
    registry.AddListener(nullptr);
    registry.AddListener(&second);
    EXPECT_EQ(registry.addedAndListed, (std::vector<bool>{true, true, true}));

    registry.Notify([](AgentListener* listener) {
        listener->OnGameEvent("velmora");
        listener->OnAgentError(AgentErrorData{});
        listener->OnGamesList({"velmora"});
        listener->OnOperationStatus("velmora", kOpInstallOrUpdate, kOperationActive);
        listener->OnDesktopAppCompleted("velmora", "1.0.0.1");
    });
    EXPECT_EQ(heard, (std::vector<std::string>{"first:velmora", "second:velmora"}));

    heard.clear();
    registry.RemoveListener(&first);
    registry.Notify([](AgentListener* listener) { listener->OnGameEvent("x"); });
    EXPECT_EQ(heard, std::vector<std::string>{"second:x"});
}

TEST(AgentErrors, TheClientKnowsEveryCodeOfTheCatalogTheUserSees) {
    const char* source = std::getenv("VASTMOOR_SOURCE_DIR");
    if (source == nullptr) GTEST_SKIP() << "VASTMOOR_SOURCE_DIR is not set (CTest sets it)";
    std::ifstream catalog(std::string(source) + "/bootstrap/errors/enUS.txt");
    ASSERT_TRUE(catalog) << source;
    std::vector<int32_t> codes;
    for (std::string line; std::getline(catalog, line);) {
        if (line.rfind("AGT ", 0) != 0) continue;
        std::istringstream list(line.substr(4, line.find(':') - 4));
        for (std::string code; std::getline(list, code, ',');) codes.push_back(std::stoi(code));
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, std::vector<int32_t>(AgentErrors::kCatalogCodes.begin(),
                                          AgentErrors::kCatalogCodes.end()));
}

TEST(AgentErrors, AReplyIsAnAgentErrorOnlyInItsTwoRanges) {
    struct Case {
        int32_t code;
        bool agentError;
    };
    for (const Case& c : {Case{0, false}, {1, true}, {2, true}, {3, false}, {-1, false},
                          {805, false}, {2099, false}, {2100, true}, {2101, true}, {3003, true},
                          {3004, false}}) {
        EXPECT_EQ(AgentErrors::IsAgentErrorReply(c.code), c.agentError) << c.code;
    }
}

}  // namespace
}  // namespace Agent
