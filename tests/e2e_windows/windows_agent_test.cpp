// vonra.exe under Wine: enrolled by `vonra.exe login` (credentials in DPAPI),
// online with `vonra.exe up` over QUIC and, with the relay's QUIC endpoint
// silent, over the WebSocket; a remote user's request through the front door
// reaches a local service through it.
#include <gmock/gmock.h>

#include "e2e_relay/local_services.h"
#include "e2e_windows/windows_fixture.h"

namespace vonra::e2e {
namespace {

using ::testing::HasSubstr;

class WindowsAgent : public WindowsAgentE2E, public ::testing::WithParamInterface<Via> {};

TEST_F(WindowsAgentE2E, VersionAndLoginWriteTheWindowsFiles) {
  auto version = RunVonra({"version"}, Options());
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, std::string("vonra agent ") + build::kVersion + "\n");

  // login (in SetUp) kept the credentials in DPAPI, nothing in the clear.
  const fs::path certs = ProgramHome() / ".vonra" / "certs";
  EXPECT_TRUE(fs::exists(certs / "bundle.dpapi"));
  EXPECT_FALSE(fs::exists(certs / "bundle.json"));
  const std::string sealed = ReadText(certs / "bundle.dpapi");
  EXPECT_EQ(sealed.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(sealed.find(device_id_), std::string::npos);
}

TEST_P(WindowsAgent, IsOnlineAndCarriesARequestToALocalService) {
  LocalOllama ollama;
  if (!ollama.Ok()) GTEST_SKIP() << "Ollama's port is taken on this machine: " << ollama.Error();
  GoOnline(GetParam());
  EXPECT_TRUE(agent_->WaitForErrors("heartbeat ok  device=" + device_id_)) << agent_->Errors();
  EXPECT_EQ(ControlPlaneStatus(), "online");
  if (GetParam() == Via::kWSS) {
    EXPECT_THAT(agent_->Errors(), HasSubstr(") \u2014 falling back to WSS\n"));
  }

  auto tags = Front("GET", FrontURL("ollama", "/api/tags"), {}, {{"x-api-key", "secret"}});
  EXPECT_EQ(tags.status, 200) << tags.body;
  EXPECT_EQ(tags.content_type, "application/json; charset=utf-8");
  EXPECT_THAT(tags.body, HasSubstr(R"("name":"llama3:8b")"));
  auto seen = ollama.RequestsTo("/api/tags");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].HasLine("X-Api-Key: secret"));
  EXPECT_TRUE(seen[0].HasLine(std::string("User-Agent: vonra/") + build::kVersion));
}

INSTANTIATE_TEST_SUITE_P(Transports, WindowsAgent, ::testing::Values(Via::kQUIC, Via::kWSS),
                         ViaName);

}  // namespace
}  // namespace vonra::e2e
