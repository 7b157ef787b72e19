// Placeholder so the library has a source until its modules land.
namespace norvane {}
