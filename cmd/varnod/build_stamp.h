// The moment the printer program was built, in UTC ("2006-01-02T15:04:05Z"). The file
// that defines it is written at each build of the program and linked into the program
// alone, so a rebuild has a time of its own and no library is rebuilt for it.
#pragma once

namespace varnod::cmd {

const char* BuildTimeStamp();

}  // namespace varnod::cmd
