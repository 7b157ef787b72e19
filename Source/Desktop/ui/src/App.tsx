// The page's root view. A placeholder until the page's views land: it shows the product name.
export function App() {
  return (
    <main className="app-placeholder">
      <h1>Norvane</h1>
    </main>
  );
}
