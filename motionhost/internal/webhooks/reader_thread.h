// Whether the calling thread is the reader thread of an API client, where endpoint
// handlers are called. Private to the package: the reactor endpoints hand over to the
// reactor from there, and run at once anywhere else.
#pragma once

namespace zelto::webhooks {

bool OnApiReaderThread();

}  // namespace zelto::webhooks
