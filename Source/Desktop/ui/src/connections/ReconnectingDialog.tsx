import { TooManyAttemptsBanner } from "../format/TooManyAttemptsBanner";
import { useCountdown } from "../format/useCountdown";
import { useThrottleWaits } from "../state/useThrottleWaits";
import { Modal } from "../ui/Modal";
import { hostWithoutScheme } from "./handles";

interface Props {
  host: string;
  user: string | null | undefined;
  retryAfter: number;
  onSignInAsSomeoneElse(): void;
  onClose(): void;
}

export function ReconnectingDialog({ host, user, retryAfter, onSignInAsSomeoneElse, onClose }: Props) {
  // Every throttle of the remembered sign-in starts the count again, also one as long as the last.
  const left = useCountdown(retryAfter, useThrottleWaits(host));
  return (
    <Modal
      title="Reconnecting"
      icon="assets/globe.svg"
      onClose={onClose}
      className="app-modal--sheet app-modal--login"
      footer={
        <button type="button" className="nrv-btn" onClick={onSignInAsSomeoneElse}>
          Sign in as someone else
        </button>
      }
    >
      <p>
        {hostWithoutScheme(host)} · remembered as <strong>{user}</strong>
      </p>
      <TooManyAttemptsBanner seconds={left} extra="You'll be signed back in on your own; there's no need to type your password." />
    </Modal>
  );
}
