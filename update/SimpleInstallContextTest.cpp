/*
 * These tests drive the install context on its own, then whole installs and registrations through
 * the manager, with a recording client in place of the agent and a recording controller in place
 * of the window. In the fixture tests the wait runs on a second thread while the test thread plays
 * the agent and the user. A submission is the visible result of a change, so tests wait until
 * enough have arrived before they look at one. Callbacks set on the client and the controller must
 * be in place before the install call that triggers them.
 */
#include "update/SimpleInstallContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "update/AgentManagerTestSupport.h"

namespace Bootstrapper {
namespace {

using test::ManagerFixture;

// The form as the agent first sends it: nothing chosen yet.
Agent::Scoped<Agent::InstallForm> FirstForm() {
    // The game folder, the chosen languages and the eula stay unset. Those gaps are what make the
    // context fill the form in by itself instead of showing it to the window.
    Agent::Scoped<Agent::InstallForm> form(new Agent::InstallForm);
    form->gameDir.defaultDir = "/home/u/Games";
    form->gameDir.dirName = "Velmora";
    form->gameDir.requiredSpace = 123456789;
    form->language.defaults = {"enUS", "deDE"};
    return form;
}

// The same form once the agent has what it needs: only the user's confirmation is missing.
Agent::Scoped<Agent::InstallForm> CompleteForm() {
    Agent::Scoped<Agent::InstallForm> form = FirstForm();
    form->gameDir.gameDir = "/home/u/Games/Velmora";
    // A nonzero code does not keep the form from the window; it comes out there as checkCode.
    form->gameDir.error = 3;
    form->language.language = {"enUS"};
    form->eula.eula = true;
    return form;
}

// Holds one context and the thread that waits on it. Tests that need no submission leave the
// thread unstarted and read Request() directly.
class InstallContextTest : public ::testing::Test {
protected:
    SimpleInstallContext& Make(const std::string& tome = {}) {
        // The manager is made before run.client is read, because the context keeps that pointer
        // for its whole life.
        run.Make();
        context = std::make_unique<SimpleInstallContext>(tome, &run.controller, run.client,
                                                         "velmora", "http://patch", "Vlx", "enUS",
                                                         "us", run.clock.Function());
        return *context;
    }
    // Runs WaitForConfiguration on the "Bootstrapper" thread until the test joins it.
    void StartWaiting() {
        // The wait watches the manager's own client state, so completions and errors reported to
        // the manager can end it. The context must exist before the thread starts.
        waiter = std::thread([this] { context->WaitForConfiguration(run.manager->ClientState()); });
    }
    void Join() {
        // The check lets TearDown call this again after a test has joined, and also when no thread
        // was started.
        if (waiter.joinable()) waiter.join();
    }
    void TearDown() override {
        // Quit comes before the join. Several tests end with the wait still running, and without
        // the quit the join would block forever.
        run.controller.Quit();
        Join();
    }
    bool WaitForSubmissions(size_t count) {
        // Satisfied by count or more submissions, so a test that needs an exact number has to
        // compare the size itself.
        return run.client->Changed().WaitFor(
            [&] { return run.client->Submissions().size() >= count; });
    }

    // Declared first so that it is destroyed last: the context holds plain pointers to the
    // controller and the client in it.
    ManagerFixture run;
    std::unique_ptr<SimpleInstallContext> context;
    std::thread waiter;
};

TEST_F(InstallContextTest, StartsWithTheInstallTypeOfItsSource) {
    EXPECT_EQ(Make("/media/Installer Tome 1.KVT").GetInstallType(), Agent::kInstallFromTome);
    EXPECT_EQ(context->Request().tome, "/media/Installer Tome 1.KVT");
    EXPECT_EQ(context->Request().shortcut, "all");
    EXPECT_EQ(context->Field2(), "http://patch");
    EXPECT_EQ(context->Field5(), "us");
    // Null pointers are enough here because this context is asked for its install type and nothing
    // else.
    context = std::make_unique<SimpleInstallContext>("", nullptr, nullptr, "velmora", "", "", "",
                                                     "", run.clock.Function());
    EXPECT_EQ(context->GetInstallType(), Agent::kInstallDownload);
}

TEST_F(InstallContextTest, AFirstFormIsFilledInAndSubmittedWithoutTheWindow) {
    Make();
    StartWaiting();
    context->OnInstallForm(FirstForm());
    ASSERT_TRUE(WaitForSubmissions(1));
    const Agent::RequestFields sent = run.client->Submissions().front();
    // Default folder and folder name joined as they are, nothing between them.
    EXPECT_EQ(sent.gameDir, "/home/u/GamesVelmora");
    // The form's defaults become the chosen languages in their order, and the first of them the
    // primary one.
    EXPECT_EQ(sent.languages, (std::vector<std::string>{"enUS", "deDE"}));
    EXPECT_EQ(sent.primaryLanguage, "enUS");
    EXPECT_TRUE(sent.eula);
    // Filling in a form is not a confirmation; the request stays open until Confirm() is called.
    EXPECT_FALSE(sent.finalized);
    EXPECT_TRUE(run.controller.Read([&] { return run.controller.forms.empty(); }));
}

// The user's choices are made before the form arrives, so the form may fill gaps but must not
// overwrite the folder or the languages.
TEST_F(InstallContextTest, FilledValuesDoNotReplaceWhatTheRequestHolds) {
    Make();
    context->AddLanguage("frFR");
    context->SetGameDir("/chosen");
    Agent::Scoped<Agent::InstallForm> form = FirstForm();
    form->tomePath.tomeTorrent = "velmora.torrent";
    context->OnInstallForm(form);
    const Agent::RequestFields request = context->Request();
    EXPECT_EQ(request.gameDir, "/chosen");
    EXPECT_EQ(request.languages, (std::vector<std::string>{"frFR"}));
    EXPECT_EQ(request.primaryLanguage, "frFR");
    // The install type follows the tome path given at construction, empty here, and does not
    // change when the form supplies a tome.
    EXPECT_EQ(request.installType, Agent::kInstallDownload);
    EXPECT_EQ(request.tome, "velmora.torrent");
}

TEST_F(InstallContextTest, ACompleteFormGoesToTheWindowWithTheAgentsProposal) {
    Make();
    context->OnInstallForm(CompleteForm());
    const auto forms = run.controller.Read([&] { return run.controller.forms; });
    // No waiting is needed: the form has reached the controller by the time OnInstallForm returns,
    // on the calling thread.
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].location, "/home/u/Games/Velmora");
    EXPECT_EQ(forms[0].shownLocation, "/home/u/Games/Velmora");
    EXPECT_EQ(forms[0].productFolderName, "Velmora");
    EXPECT_EQ(forms[0].requiredSpace, 123456789u);
    EXPECT_EQ(forms[0].checkCode, 3);
    // Only a complete form that lacks the selected languages is filled in silently.
    Agent::Scoped<Agent::InstallForm> noLanguage = CompleteForm();
    noLanguage->language.language.clear();
    context->OnInstallForm(noLanguage);
    // Still one form, the first. The second, which lacked its languages, did not reach the window.
    EXPECT_EQ(run.controller.Read([&] { return run.controller.forms.size(); }), 1u);
}

TEST_F(InstallContextTest, TheSameFolderInOtherCaseIsNotSubmittedAgain) {
    Make();
    StartWaiting();
    // Four calls make two changes. The new folder is the first; the same folder in other case and
    // the shortcut already at "all" change nothing; "none" is the second.
    context->SetGameDir("/Games/Velmora");
    ASSERT_TRUE(WaitForSubmissions(1));
    context->SetGameDir("/GAMES/velmora");
    context->SetShortcut(true);  // already "all"
    context->SetShortcut(false);
    ASSERT_TRUE(WaitForSubmissions(2));
    const auto sent = run.client->Submissions();
    ASSERT_EQ(sent.size(), 2u);
    // The spelling is checked as well as the count. A single flag marks changes, so a wrongly
    // accepted second folder could go out together with the shortcut and still leave two
    // submissions.
    EXPECT_EQ(sent[1].gameDir, "/Games/Velmora");
    EXPECT_EQ(sent[1].shortcut, "none");
}

TEST_F(InstallContextTest, ALanguageIsAddedOnceInAnyCase) {
    Make();
    context->AddLanguage("enUS");
    context->AddLanguage("ENus");
    context->AddLanguage("deDE");
    // "ENus" is dropped as a repeat of "enUS", and the spelling that came first is the one kept.
    EXPECT_EQ(context->Request().languages, (std::vector<std::string>{"enUS", "deDE"}));
    EXPECT_EQ(context->Request().primaryLanguage, "enUS");
}

TEST_F(InstallContextTest, FiveSecondsOfSilenceSubmitAgainWithFinalizedCleared) {
    Make();
    StartWaiting();
    context->Confirm();
    // The confirmed request must be out before the clock moves; otherwise the first submission
    // seen might not be the final one.
    ASSERT_TRUE(WaitForSubmissions(1));
    EXPECT_TRUE(run.client->Submissions()[0].finalized);
    run.clock.AdvanceSeconds(5);  // exactly 5 s is not yet silence
    // The total is now 5.001 s, just past the limit, which must be exceeded and not merely
    // reached.
    run.clock.AdvanceSeconds(0.001);
    ASSERT_TRUE(WaitForSubmissions(2));
    // Confirm() set the flag, and the periodic submission takes it back.
    EXPECT_FALSE(run.client->Submissions()[1].finalized);
    // Acceptance ends the wait, so the join returns without a quit, and the controller is told
    // once.
    context->OnInstallFormAccepted();
    Join();
    EXPECT_EQ(run.controller.Read([&] { return run.controller.formsAccepted; }), 1);
}

TEST_F(InstallContextTest, TheWaitEndsOnCompletionOrOnAnErrorSeenWhenQuiet) {
    Make();
    StartWaiting();
    run.manager->OnDesktopAppCompleted("velmora", "1.0");
    Join();
    // Nothing was changed, so a wait that ends by completion has nothing to submit.
    EXPECT_TRUE(run.client->Submissions().empty());

    // The state still holds the completion. Without the reset the second wait could end on that
    // and prove nothing about the error.
    run.manager->ClientState().Reset();
    StartWaiting();
    Agent::AgentErrorData error;
    error.target = "velmora";
    error.code = 2501;
    run.manager->OnAgentError(error);
    // The join is the check: if the error did not end the wait, the test would hang here.
    Join();
}

// ---- through the manager ---------------------------------------------------------------------

TEST(InstallDesktopApp, InIgrModeTheFolderIsSetAndConfirmedWithoutTheWindow) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    run.client->onSubmit = [&](const Agent::RequestFields& request) {
        if (!request.finalized) return;
        // Both reports are needed: acceptance ends the wait for the form, and completion ends the
        // install that follows it.
        manager.InstallContext()->OnInstallFormAccepted();
        manager.OnDesktopAppCompleted("velmora", "1.0");
    };
    manager.InstallDesktopApp(run.controller, "http://patch", "Vlx", "enUS", "us", true, "");
    const auto sent = run.client->Submissions();
    // Folder and confirmation go out together in one final request, not in one submission for
    // each.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].gameDir, run.locator->VemoDirectory() + "/Velmora");
    EXPECT_EQ(sent[0].shortcut, "all");
    EXPECT_EQ(sent[0].languages, (std::vector<std::string>{"enUS"}));
    EXPECT_TRUE(run.controller.Read([&] { return run.controller.forms.empty(); }));
    EXPECT_EQ(run.client->Calls()[2], "RegisterInstallContext velmora");
}

TEST(InstallDesktopApp, TheWindowsInstallButtonFinishesTheForm) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    run.client->onRegisterContext = [&](Agent::InstallContext* context) {
        // The form arrives while the context is still being registered, before the install call
        // has begun to wait for it.
        context->OnInstallForm(CompleteForm());
        return true;
    };
    run.controller.onInstallForm = [&](const InstallFormInfo&) {
        // The answers come from inside the callback that shows the form. The context's lock is a
        // std::mutex, which a thread cannot take twice, so the form has to be handed over with the
        // lock released.
        EXPECT_TRUE(manager.SetGameDirectory("/elsewhere"));
        manager.SetInstallShortcut(false);
        manager.ConfirmInstallConfiguration();
    };
    run.client->onSubmit = [&](const Agent::RequestFields& request) {
        if (!request.finalized) return;
        manager.InstallContext()->OnInstallFormAccepted();
        // Completion is reported as a finished operation here, where the test above uses the
        // desktop application's own report; either ends the install.
        manager.OnOperationCompleted("velmora", true);
    };
    manager.InstallDesktopApp(run.controller, "http://patch", "Vlx", "enUS", "us", false,
                              "/media/setup.kvt");
    const auto sent = run.client->Submissions();
    ASSERT_FALSE(sent.empty());
    // The user's folder replaces the agent's proposal. The last submission is examined because the
    // number sent before it is not fixed.
    EXPECT_EQ(sent.back().gameDir, "/elsewhere");
    EXPECT_EQ(sent.back().shortcut, "none");
    EXPECT_EQ(sent.back().installType, Agent::kInstallFromTome);
}

TEST(InstallDesktopApp, ASecondInstallIsRefusedBeforeAnythingIsSent) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    run.client->onRegisterContext = [&](Agent::InstallContext*) {
        // Completing inside the registration lets the first install return without a form or a
        // confirmation.
        manager.OnDesktopAppCompleted("velmora", "1.0");
        return true;
    };
    manager.InstallDesktopApp(run.controller, "http://patch", "Vlx", "enUS", "us", false, "");
    const size_t calls = run.client->Calls().size();
    try {
        manager.InstallDesktopApp(run.controller, "http://patch", "Vlx", "enUS", "us", false, "");
        ADD_FAILURE() << "no exception";
    } catch (const AgentException& e) {
        EXPECT_EQ(e.AgentCode(), 2600);
        EXPECT_TRUE(e.Details().empty());
    }
    // An unchanged count shows that the second install was refused before any call reached the
    // client.
    EXPECT_EQ(run.client->Calls().size(), calls);
}

TEST(InstallDesktopApp, AContextTheAgentRefusesEndsWithAWarning) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    run.client->onRegisterContext = [](Agent::InstallContext*) { return false; };
    // The call must return by itself, without an exception and without waiting for a form that a
    // refused context will not get.
    manager.InstallDesktopApp(run.controller, "http://patch", "Vlx", "enUS", "us", false, "");
    EXPECT_TRUE(run.client->Submissions().empty());
}

TEST(InstallDesktopApp, AnIgrFolderThatDoesNotFitIsAnError) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    // The folder is 1 + 252 = 253 bytes. With "/Velmora" (8) it makes 261, or 262 with the
    // terminator, which is too long.
    run.locator->SetVemoDirectory("/" + std::string(252, 'v'), true);
    try {
        manager.InstallDesktopApp(run.controller, "http://patch", "Vlx", "enUS", "us", true, "");
        ADD_FAILURE() << "no exception";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.Code(), 90);
    }
    const auto calls = run.client->Calls();
    // The length is checked before the context is registered, so the agent hears nothing of the
    // install.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "RegisterInstallContext velmora"), 0);
    // One byte shorter fits with its terminator.
    run.locator->SetVemoDirectory("/" + std::string(250, 'v'), true);
    // Here 251 + 8 = 259 bytes, 260 with the terminator, pass the check. Refusing the context then
    // ends the call early, and the absence of an exception is the result.
    run.client->onRegisterContext = [](Agent::InstallContext*) { return false; };
    manager.InstallDesktopApp(run.controller, "http://patch", "Vlx", "enUS", "us", true, "");
}

// ---- registration ----------------------------------------------------------------------------

TEST(Registration, RegisterClientSendsTheFolderAsJsonAndEndsWhenDone) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    std::thread agent([&] {
        // The end is reported after the request has been seen, so it cannot be taken for the state
        // before the registration.
        run.client->WaitForCall("Register");
        manager.OnOperationStatus("velmora", Agent::kOpRegister, Agent::kOperationEnded);
    });
    manager.RegisterClient(run.controller, "/games/\"Velmora\"");
    agent.join();
    // The quotes in the folder name must arrive escaped, or they would end the JSON string early.
    EXPECT_EQ(run.client->Calls()[2],
              "RegisterGame velmora {\n\t\"install_dir\" : \"/games/\\\"Velmora\\\"\"\n}");
}

TEST(Registration, WaitForRegistrationShowsTheAgentWaitingUntilTheRegistrationEnds) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    std::thread agent([&] {
        run.client->WaitForCall("Register");
        manager.OnStatusCode("velmora", 1008);
        // Holding the end back until the window has shown the wait keeps the two reports from
        // merging into one wake-up.
        run.controller.WaitFor([&] { return !run.controller.waiting.empty(); });
        manager.OnOperationStatus("velmora", Agent::kOpRegister, Agent::kOperationEnded);
    });
    manager.WaitForRegistration(run.controller, "Vlx");
    agent.join();
    EXPECT_EQ(run.client->Calls()[2], "RegisterGameWithInstructions Vlx|" +
                                          run.locator->PatchServiceUrl() + "||||velmora");
    // Each signal while the status is 1008 shows the wait again; the end takes it away.
    const std::vector<bool> waiting = run.controller.Read([&] { return run.controller.waiting; });
    // The count is open: one or more true entries, then the false that ends them.
    ASSERT_GE(waiting.size(), 2u);
    EXPECT_TRUE(waiting.front());
    EXPECT_FALSE(waiting.back());
}

TEST(Registration, AnErrorEndsTheRegistrationWaitWithoutThrowing) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    std::thread agent([&] {
        run.client->WaitForCall("Register");
        Agent::AgentErrorData error;
        error.target = "velmora";
        error.code = 2300;
        manager.OnAgentError(error);
    });
    manager.WaitForRegistration(run.controller, "Vlx");
    agent.join();
    // The call returns normally, so the caller learns of the failure from the code left in the
    // client state.
    EXPECT_EQ(manager.ClientState().Code(), 2300);
    EXPECT_TRUE(run.controller.Read([&] { return run.controller.waiting.empty(); }));
}

TEST(Registration, ClientStatusReadsTheDesktopApplicationsRecord) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    ClientRecordStatus status = manager.ClientStatus();
    EXPECT_FALSE(status.changed);
    EXPECT_FALSE(status.known);
    EXPECT_FALSE(status.registerPending);
    EXPECT_FALSE(manager.IsLaunchPending());
    EXPECT_FALSE(manager.IsUpdatePending());
    // No install has been started, so the folder is turned down with false.
    EXPECT_FALSE(manager.SetGameDirectory("/x"));

    // Operations that have not reached their end are pending.
    Agent::Scoped<Agent::GameResource> resource;
    // This is the record the manager reads too, so edits made through it show in the manager's
    // answers.
    run.client->GetGameResource(resource, "velmora");
    ASSERT_TRUE(resource->GetOperation(Agent::kOpGameSession, true));
    EXPECT_TRUE(manager.IsLaunchPending());
    // A game session that has not ended holds up a launch but does not count as an update.
    EXPECT_FALSE(manager.IsUpdatePending());
    ASSERT_TRUE(resource->GetOperation(Agent::kOpRegister, true));
    EXPECT_TRUE(manager.ClientStatus().registerPending);
    resource->Data()->EditServer([](Agent::ServerData& server) {
        server.known = true;
        server.changed = true;
    });
    // The status is a copy taken when asked, so it has to be fetched again to show the edit.
    status = manager.ClientStatus();
    EXPECT_TRUE(status.known);
    EXPECT_TRUE(status.changed);
}

}  // namespace
}  // namespace Bootstrapper
