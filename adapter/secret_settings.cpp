#include "secret_settings.h"

#include "cloudlink/settings.h"

namespace adapter {

const CloudSecretSettings kCloudSecretSettings{cloudlink::kHttpCredential.name, cloudlink::kPsk.name,
                                               cloudlink::kPskIdentity.name, cloudlink::kUploadToken.name};

}  // namespace adapter
