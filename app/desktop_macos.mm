// macOS: open(1) hands the start script to Terminal and the page to the
// default browser.
#import <Foundation/Foundation.h>

#include "desktop.h"

std::string homeDirectory() {
    @autoreleasepool {
        return NSFileManager.defaultManager.homeDirectoryForCurrentUser.path.fileSystemRepresentation;
    }
}

std::vector<std::string> scriptCommand(const std::string& script) { return {TOVRIN_OPENER, "-a", "Terminal", script}; }

std::vector<std::string> pageCommand(const std::string& address) { return {TOVRIN_OPENER, address}; }
