export function TooManyAttemptsBanner({ seconds, extra }: { seconds: number; extra?: string }) {
  return (
    <div className="banner banner--wait" role="status" aria-live="polite">
      <strong>Too many attempts.</strong> Try again in {seconds} seconds.{extra ? ` ${extra}` : ""}
    </div>
  );
}
