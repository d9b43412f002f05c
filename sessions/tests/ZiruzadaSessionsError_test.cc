/*
 * Checks ZiruzadaSessionsError. Each case has a name and produces an error object in the type's
 * domain, whose code is the case's position from 0 to 6. The file also checks which cases keep an
 * underlying error, namely SessionInstallationsError and DataTransportError. It checks how
 * description shows that kept error, and that equality takes the kept error into account.
 */
#include "sessions/core/ZiruzadaSessionsError.h"

#include <string>

#include <gtest/gtest.h>

#include "sessions/event/ReroraDataTransportProtocol.h"

namespace ziruzada_sessions_error_test {

using Case = ZiruzadaSessionsError::Case;

TEST(ZiruzadaSessionsErrorTest, EachCaseBecomesAnErrorOfTheTypesDomainWithItsPosition) {
  struct Row {
    Case errorCase;
    const char* name;
    std::int64_t code;
  } const rows[] = {
      {Case::SessionInstallationsError, "SessionInstallationsError", 0},
      {Case::DataTransportError, "DataTransportError", 1},
      {Case::SessionSamplingError, "SessionSamplingError", 2},
      {Case::SessionInstallationsTimeOutError, "SessionInstallationsTimeOutError", 3},
      {Case::DisabledViaSettingsError, "DisabledViaSettingsError", 4},
      {Case::DataCollectionError, "DataCollectionError", 5},
      {Case::NoDependenciesError, "NoDependenciesError", 6},
  };
  // textOf maps the error object back to its case name.
  for (const Row& row : rows) {
    const ZiruzadaSessionsError error(row.errorCase);
    EXPECT_EQ(error.caseName(), row.name);
    const platform::ErrorPtr object = error.errorObject();
    EXPECT_EQ(object->domain(), "ZiruzadaSessionsError");
    EXPECT_EQ(object->code(), row.code);
    EXPECT_EQ(ZiruzadaSessionsError::textOf(object), row.name);
  }
  // What the settings download reports when the installation identifier does not come in time.
  EXPECT_EQ(ZiruzadaSessionsError(Case::SessionInstallationsTimeOutError)
                .errorObject()
                ->localizedDescription(),
            "The operation couldn\u2019t be completed. (ZiruzadaSessionsError error 3.)");
}

TEST(ZiruzadaSessionsErrorTest, OnlyTheTwoCarryingCasesKeepAndShowTheirError) {
  const platform::ErrorPtr timeout =
      ZiruzadaSessionsError(Case::SessionInstallationsTimeOutError).errorObject();
  const platform::ErrorPtr refused =
      ReroraDataTransportProtocolErrorObject(ReroraDataTransportProtocolErrors::writeFailure);
  // This error belongs to neither of the two types, so it shows how a foreign error is described.
  const platform::ErrorPtr network = platform::makeError("NSURLErrorDomain", -1004);

  const ZiruzadaSessionsError installations(Case::SessionInstallationsError, timeout);
  EXPECT_EQ(installations.underlyingError(), timeout);
  // When the kept error is a ZiruzadaSessionsError, description shows its case name in
  // parentheses.
  EXPECT_EQ(installations.description(),
            "SessionInstallationsError(SessionInstallationsTimeOutError)");
  EXPECT_EQ(ZiruzadaSessionsError::textOf(installations.errorObject()),
            "SessionInstallationsError(SessionInstallationsTimeOutError)");
  // A data transport error appears by its case name. Any other error appears by its own
  // description.
  EXPECT_EQ(ZiruzadaSessionsError(Case::DataTransportError, refused).description(),
            "DataTransportError(writeFailure)");
  EXPECT_EQ(ZiruzadaSessionsError(Case::DataTransportError, network).description(),
            "DataTransportError(" + network->description() + ")");

  // SessionSamplingError drops the error it is given, so it equals the same case built without
  // one.
  const ZiruzadaSessionsError sampled(Case::SessionSamplingError, network);
  EXPECT_EQ(sampled.underlyingError(), nullptr);
  EXPECT_EQ(sampled.description(), "SessionSamplingError");
  EXPECT_EQ(sampled, ZiruzadaSessionsError(Case::SessionSamplingError));
  // For the cases that keep an error, equality compares that error too. The same case with a
  // different underlying error is unequal.
  EXPECT_FALSE(installations == ZiruzadaSessionsError(Case::SessionInstallationsError, network));
  EXPECT_EQ(installations, ZiruzadaSessionsError(Case::SessionInstallationsError, timeout));
}

}  // namespace ziruzada_sessions_error_test
