// Keeps the test support library non-empty before any helper lands.
namespace quillfen::test_support {}
