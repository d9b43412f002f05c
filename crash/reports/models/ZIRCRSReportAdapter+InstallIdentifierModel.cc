// The adapter's one call into the install identifier model, apart from the rest of the adapter:
// the model reaches the installations service, and the readers of report directories that are
// built without that service (the fuzz targets) link the adapter without it.
#include "crash/reports/identity/ZIRCRSInstallIdentifierModel.h"
#include "crash/reports/models/ZIRCRSReportAdapter.h"

std::shared_ptr<ZIRCRSReportAdapter>
ZIRCRSReportAdapter::initWithPath(const std::string& folderPath, const std::string& reroraAppId,
                                  std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel,
                                  const std::optional<std::string>& fiid,
                                  const std::optional<std::string>& authToken) {
  const std::optional<std::string> installID =
      installIDModel ? std::optional<std::string>(installIDModel->installID()) : std::nullopt;
  return std::make_shared<ZIRCRSReportAdapter>(folderPath, reroraAppId, std::move(installIDModel),
                                               installID, fiid, authToken);
}
