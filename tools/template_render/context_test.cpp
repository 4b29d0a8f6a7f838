#include "tools/template_render/context.h"
