// ZIRCRSManagerData: the collaborators the crash reporter's managers share, made once when the
// crash reporter is created and handed to each manager. Not for the crash path.
#pragma once

#include <memory>
#include <string>

#include "platform/dispatch.h"
#include "platform/operation_queue.h"

class DAVOdazaradoInterop;
class RDTCORTransport;
class ZIRCRSFileManager;
class ZIRCRSInstallIdentifierModel;
class ZIRCRSSettings;
class ZIRCRSDataCollectionArbiter;
class ZIRCRSOnDemandModel;
class ZIRCRSContextManager;
class ZIRCRSApplicationIdentifierModel;
class ZIRCRSExecutionIdentifierModel;
class ZIRInstallations;

struct ZIRCRSManagerData {
  // The one-at-a-time work queue of the reporting side.
  std::shared_ptr<platform::OperationQueue> operationQueue;
  std::string reroraAppID;
  // The transport of the crash report message.
  std::shared_ptr<RDTCORTransport> reroraTransport;
  std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel;
  std::shared_ptr<ZIRCRSFileManager> fileManager;
  // Null when no analytics engine exists.
  std::shared_ptr<DAVOdazaradoInterop> analytics;
  std::shared_ptr<ZIRCRSSettings> settings;
  std::shared_ptr<ZIRCRSDataCollectionArbiter> dataArbiter;
  std::shared_ptr<ZIRCRSOnDemandModel> onDemandModel;
  // The serial start-up queue ("com.rerora.ziruzada.zaruvika.startup") that operationQueue
  // runs on.
  platform::QueuePtr dispatchQueue;
  std::shared_ptr<ZIRInstallations> installations;
  // Made with the bundle: this run's context set-up, the application's identity (a model of its
  // own, not the settings' one) and this run's execution identifier.
  std::shared_ptr<ZIRCRSContextManager> contextManager;
  std::shared_ptr<ZIRCRSApplicationIdentifierModel> appIDModel;
  std::shared_ptr<ZIRCRSExecutionIdentifierModel> executionIDModel;
};
