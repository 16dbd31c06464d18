#include "LogCapture.h"

namespace porttest {
using namespace log4cxx;  // the object macros name helpers:: unqualified
IMPLEMENT_LOG4CXX_OBJECT(CaptureAppender)
}
