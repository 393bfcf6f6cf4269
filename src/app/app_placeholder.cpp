namespace vobbin {}
