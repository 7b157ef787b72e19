// Keeps one broken panel from taking the page down.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { isPageError } from "../service/errors";

interface Props {
  title: string;
  children?: ReactNode;
}

export class PanelErrorBoundary extends Component<Props, { error: unknown }> {
  state: { error: unknown } = { error: null };

  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? new Error("unknown failure") };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error(`${this.props.title} panel failed`, error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    // The page's own failures are plain objects with a message, not Error objects.
    const text = error instanceof Error || isPageError(error) ? error.message : String(error);
    return (
      <div className="panel-failed">
        <p>
          {this.props.title} stopped working: {text}
        </p>
        <button type="button" className="nrv-btn" onClick={() => this.setState({ error: null })}>
          Try again
        </button>
      </div>
    );
  }
}
